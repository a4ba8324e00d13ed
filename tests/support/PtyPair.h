#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <QByteArray>
#include <QString>

#include <termios.h>

#include "platform/UniqueFd.h"

namespace keldora::test {

inline constexpr std::chrono::milliseconds kPtyWait{5000};

// A connected pseudo-terminal pair that stands in for a serial port with a program at
// its far end. The code under test opens the slave (slavePath()); the test works the
// master: bytes written to the master arrive as the port's input, bytes the port writes
// are read from the master. The pair starts in raw mode and keeps a slave descriptor of
// its own, without any lock, so the port can be opened, closed and opened again.
class PtyPair {
public:
    // Throws std::runtime_error when the system has no pseudo-terminal to give.
    PtyPair();

    const std::string& slavePath() const { return slavePath_; }
    QString slaveName() const { return QString::fromStdString(slavePath_); }
    int masterFd() const { return master_.get(); }

    // Writes every byte into the port's input; false when `timeout` passes first or the
    // master fails.
    bool writeAll(const QByteArray& bytes, std::chrono::milliseconds timeout = kPtyWait);
    // Reads `count` bytes of the port's output (never more), waiting up to `timeout`;
    // returns fewer when the time runs out.
    QByteArray readExactly(qsizetype count, std::chrono::milliseconds timeout = kPtyWait);
    // The port's output that has already arrived, without waiting.
    QByteArray readAvailable();
    // Bytes in the port's input that its reader has not taken yet.
    std::size_t inputWaiting() const;
    // Writes every byte into the port's input and waits until the port's input holds them all;
    // false when `timeout` passes first.
    bool arrive(const QByteArray& bytes, std::chrono::milliseconds timeout = kPtyWait);

    // Suspends the slave's output, as a peer holding off flow would: a write to the port
    // then blocks until resumeSlaveOutput().
    void stopSlaveOutput();
    void resumeSlaveOutput();
    // Closes the master: the slave hangs up, as when an adapter is pulled out.
    void closeMaster() { master_.reset(); }

    // The slave's settings as the kernel holds them (read through the master).
    termios slaveTermios() const;
    std::uint32_t slaveBaudRate() const;

private:
    QByteArray readUpTo(qsizetype limit);

    UniqueFd master_;
    UniqueFd slave_;
    std::string slavePath_;
};

} // namespace keldora::test
