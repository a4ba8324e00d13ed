#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/SerialPort.h"
#include "platform/UniqueFd.h"

namespace keldora::devsim {

// The device's serial line: a pseudo-terminal whose far end (the slave) a terminal program
// opens, or this program's standard input and output.
class SerialLine {
public:
    // Creates the pseudo-terminal, named `linkPath` as well when that is not empty, or takes
    // standard input and output; throws std::runtime_error.
    SerialLine(bool stdio, const std::string& linkPath);
    // Removes the link if it still points at the pseudo-terminal.
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    int inputFd() const;
    int outputFd() const;
    // The slave's path, or "standard input and output".
    const std::string& name() const { return name_; }
    const std::string& linkPath() const { return linkPath_; }

    // Sets the line up as `settings` asks, as far as it can; returns what to log.
    std::string apply(const LineSettings& settings);
    // What the last apply() returned.
    const std::string& settingsText() const { return settingsText_; }

    // What the far end sent, up to buffer.size() bytes, after poll() reported the input
    // readable: 0 when nothing is there after all, none when the input has ended or failed.
    std::optional<std::size_t> read(std::span<std::uint8_t> buffer);
    // Writes what the line takes without blocking; none when the output has failed.
    std::optional<std::size_t> write(std::span<const std::uint8_t> bytes);

    // Holds the far end's writes back from now on (a pseudo-terminal only), so that what it
    // had written before can be drained and counted.
    void holdFarEnd();
    // Bytes written to the line that the far end has not read yet (0 for standard output).
    std::size_t unreadByFarEnd() const;

private:
    std::string applied(const LineSettings& settings);

    bool stdio_;
    UniqueFd master_;
    UniqueFd slave_; // held so that the master keeps working while no terminal has it open
    std::string name_;
    std::string linkPath_;
    std::string settingsText_;
};

} // namespace keldora::devsim
