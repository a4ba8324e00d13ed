#include "platform/SpillFile.h"

#include "platform/SpillFileNative.h"

namespace keldora {

void SpillFile::close() {
    if (isOpen())
        native::closeFile(std::exchange(handle_, kInvalidNativeHandle));
}

SpillFile SpillFile::create(const std::string& folder) {
    SpillFile file;
    std::string error;
    file.handle_ = native::createSpillFile(folder, error);
    if (!file.isOpen()) {
        file.error_ = folder + ": " + error;
        return file;
    }
    file.folder_ = folder;
    return file;
}

bool SpillFile::writeAt(std::int64_t offset, std::span<const std::uint8_t> bytes,
                        std::size_t& written) {
    written = 0;
    while (written < bytes.size()) {
        const std::size_t put = native::writeSomeAt(
            handle_, offset + static_cast<std::int64_t>(written), bytes.subspan(written), error_);
        if (put == 0)
            return false;
        written += put;
    }
    return true;
}

bool SpillFile::readAt(std::int64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t got = native::readSomeAt(
            handle_, offset + static_cast<std::int64_t>(done), out.subspan(done));
        if (got == 0)
            return false;
        done += got;
    }
    return true;
}

std::optional<std::uint64_t> SpillFile::freeBytes() const {
    if (const auto space = native::diskSpace(handle_, folder_))
        return space->free;
    return std::nullopt;
}

std::optional<std::uint64_t> SpillFile::fileSystemBytes() const {
    if (const auto space = native::diskSpace(handle_, folder_))
        return space->total;
    return std::nullopt;
}

} // namespace keldora
