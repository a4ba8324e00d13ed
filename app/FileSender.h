#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <span>

namespace keldora {

struct FileSendOutcome {
    enum class Status {
        Sent,       // every byte of the file was acknowledged
        Cancelled,  // the progress said stop after a piece
        NotSent,    // a piece was not acknowledged; nothing after it was sent
        CannotRead, // the file could not be opened or read (error)
        EndedEarly, // the file became shorter while it was sent; what it still had was sent
    };
    Status status = Status::Sent;
    qint64 sent = 0;  // bytes acknowledged
    qint64 total = 0; // the file's size when the send began
    QString error;
};

// Sends the file at `path` a piece of at most `pieceSize` bytes at a time, read as it goes,
// so that no more than one piece is ever held. `sendPiece` sends one piece and says whether
// it was acknowledged; `progress` is told after each acknowledged piece and returns false to
// stop there.
FileSendOutcome sendFile(const QString& path, qint64 pieceSize,
                         const std::function<bool(std::span<const std::uint8_t> piece)>& sendPiece,
                         const std::function<bool(qint64 sent, qint64 total)>& progress);

} // namespace keldora
