/*
 * Forwards calls to whichever port is held, and answers with false, zero, an empty optional or a
 * skipped write when there is none. Calls that use the port share the lock, so a read and a write
 * can overlap; swapping the pointer takes it exclusively and waits for them. Closing therefore has
 * two phases: shared to close the port, exclusive to remove it.
 */
#include "ports/LocalEnd.h"

#include <mutex>

namespace keldora {

LocalEnd::~LocalEnd() {
    try {
        close();
    } catch (const SerialPortError&) {
        // The port is released whatever its close reported.
    }
}

void LocalEnd::adopt(std::unique_ptr<LocalPort> port) {
    const std::unique_lock lock(mutex_);
    port_ = std::move(port);
}

bool LocalEnd::isOpen() const {
    const std::shared_lock lock(mutex_);
    return port_ && port_->isOpen();
}

NativeHandle LocalEnd::nativeHandle() const {
    const std::shared_lock lock(mutex_);
    return port_ ? port_->nativeHandle() : kInvalidNativeHandle;
}

bool LocalEnd::isSocket() const {
    const std::shared_lock lock(mutex_);
    return port_ && port_->isSocket();
}

std::size_t LocalEnd::bytesWaiting() {
    const std::shared_lock lock(mutex_);
    return port_ ? port_->bytesWaiting() : 0;
}

std::size_t LocalEnd::read(std::span<std::uint8_t> buffer) {
    const std::shared_lock lock(mutex_);
    return port_ ? port_->read(buffer) : 0;
}

WriteResult LocalEnd::write(std::span<const std::uint8_t> bytes, std::size_t* taken) {
    const std::shared_lock lock(mutex_);
    if (!port_) {
        if (taken)
            *taken = 0;
        return WriteResult::Skipped;
    }
    return port_->write(bytes, taken);
}

void LocalEnd::close() {
    // Declared outside the locks, so the port is destroyed only after the mutex is released.
    std::unique_ptr<LocalPort> closed;
    try {
        // Shared: the close aborts the writes in flight, which hold the lock shared too.
        const std::shared_lock lock(mutex_);
        if (port_)
            port_->close();
    } catch (...) {
        // Unwinding has already dropped the shared lock; taking this one while still holding it
        // would deadlock.
        const std::unique_lock lock(mutex_);
        closed = std::move(port_);
        throw;
    }
    // Waits until every call still inside the port has returned, so none is left using a destroyed
    // object.
    const std::unique_lock lock(mutex_);
    closed = std::move(port_);
}

bool LocalEnd::followsLine() const {
    const std::shared_lock lock(mutex_);
    return port_ && port_->followsLine();
}

std::optional<LineSettings> LocalEnd::takeLineRequest() {
    const std::shared_lock lock(mutex_);
    return port_ ? port_->takeLineRequest() : std::nullopt;
}

void LocalEnd::lineInForce(const LineSettings& line) {
    const std::shared_lock lock(mutex_);
    if (port_)
        port_->lineInForce(line);
}

std::optional<std::string> LocalEnd::takeLineRefusal() {
    const std::shared_lock lock(mutex_);
    return port_ ? port_->takeLineRefusal() : std::nullopt;
}

} // namespace keldora
