#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QString>

#include "views/TrafficFormat.h"

namespace keldora {

class ByteStore;

struct SaveOutcome {
    enum class Status { Saved, Cancelled, Failed };
    Status status = Status::Saved;
    QString error; // why it failed
};

// Told how many of the bytes are done so far; returning false cancels the save.
using SaveProgress = std::function<bool(std::int64_t done, std::int64_t total)>;

// Writes the bytes [from, to) of `store` to the file `path`: the bytes themselves, or with
// `textOf` the text that a view of that kind shows of them, in UTF-8 (a character view's line
// breaks as '\n'). It works through the bytes a block at a time, whatever their number. The
// file appears only once it is complete: it is written under another name beside `path` and
// renamed at the end, so a failure or a cancel leaves whatever was at `path` untouched. Only a
// regular file or nothing is replaced, through a link only where the link and its file belong
// to this user (see replaceTarget()): a device, FIFO, socket or folder at `path` fails the save.
SaveOutcome saveTraffic(const ByteStore& store, std::int64_t from, std::int64_t to,
                        std::optional<TrafficKind> textOf, const QString& path,
                        const SaveProgress& progress = {});

} // namespace keldora
