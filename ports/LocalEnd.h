#pragma once

#include <memory>
#include <shared_mutex>

#include "platform/LocalPort.h"

namespace keldora {

// The local end of a session for the session's whole life: the port it opened last (a serial
// port, or another kind of local port), or none. Return workers write to it while the
// session's thread opens, reads and closes it; a port is only ever released after close() has
// waited for the writes in flight.
class LocalEnd final : public LocalPort {
public:
    LocalEnd() = default;
    ~LocalEnd() override;
    LocalEnd(const LocalEnd&) = delete;
    LocalEnd& operator=(const LocalEnd&) = delete;

    // Takes an open port; call it while closed.
    void adopt(std::unique_ptr<LocalPort> port);

    bool isOpen() const override;
    NativeHandle nativeHandle() const override;
    bool isSocket() const override;
    std::size_t bytesWaiting() override;
    std::size_t read(std::span<std::uint8_t> buffer) override;
    WriteResult write(std::span<const std::uint8_t> bytes, std::size_t* taken = nullptr) override;
    // Closes the port and lets it go, even when its close throws.
    void close() override;
    bool followsLine() const override;
    std::optional<LineSettings> takeLineRequest() override;
    void lineInForce(const LineSettings& line) override;
    std::optional<std::string> takeLineRefusal() override;

private:
    // Shared by the calls that use the port, exclusive to change it.
    mutable std::shared_mutex mutex_;
    std::unique_ptr<LocalPort> port_;
};

} // namespace keldora
