#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keldora {

// What a small file of the user's turned out to be when read or replaced.
enum class PlainFileState {
    Regular, // a regular file that was read or may be replaced
    Missing, // nothing there
    Refused, // a directory, FIFO, device, socket, a file too large or a symlink not to follow
    Failed,  // the system refused (errno set)
};

struct PlainFileContents {
    PlainFileState state = PlainFileState::Failed;
    std::string bytes; // with Regular
};

// Reads `path` whole when it is a regular file, or a symlink to one, of at most `maxBytes`.
// Anything else is never opened, so that a FIFO or a device cannot hold the caller up, and a
// file larger than that is never read into memory.
PlainFileContents readPlainFile(const std::string& path, std::size_t maxBytes);

// The file that a save of `path` replaces: `path` itself when it is a regular file or nothing,
// or the end of a symlink when the link and the regular file it leads to both belong to this
// process's user. Refused for anything else, so that a save never follows a link into
// another user's file or replaces a device, FIFO or directory. A regular file that this user
// may not write fails (errno set), as writing it in place would.
struct ReplaceTarget {
    PlainFileState state = PlainFileState::Failed;
    std::string path; // with Regular or Missing
};
ReplaceTarget replaceTarget(const std::string& path);

// Writes `bytes` to a new file in the folder of `target` and renames it over `target`, which
// must be a regular file or nothing (as replaceTarget() gives it): the old contents stay
// whole until the new ones are on disk. A replaced file keeps its permissions; a new one gets
// the default ones (0666 less the umask). False with errno set when it fails; then `target`
// is as it was and no temporary file is left.
bool replacePlainFile(const std::string& target, std::string_view bytes);

// Why replaceTarget() refused `path`, for a message: "a FIFO, not a regular file".
std::string refusalReason(const std::string& path);

// Opens the regular file `target` (as replaceTarget() gives it) for appending, creating it when
// it is missing: without waiting, and without following a link that has taken its place. A
// descriptor for QFile::open(int), or -1 with errno set; something other than a regular file
// found there gives -1 with errno EEXIST.
int openForAppending(const std::string& target);

// Renames `from` to `to`, replacing what is at `to` in one step. False with errno set.
bool renameReplacing(const std::string& from, const std::string& to);

// Whether `path` is nothing, or a regular file itself (not a symlink) of at most `maxBytes`.
bool isMissingOrSmallRegular(const std::string& path, std::size_t maxBytes);

} // namespace keldora
