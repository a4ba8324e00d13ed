#include "app/FileSender.h"

#include <QFile>

#include <vector>

namespace keldora {

FileSendOutcome sendFile(const QString& path, qint64 pieceSize,
                         const std::function<bool(std::span<const std::uint8_t> piece)>& sendPiece,
                         const std::function<bool(qint64 sent, qint64 total)>& progress) {
    FileSendOutcome outcome;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        outcome.status = FileSendOutcome::Status::CannotRead;
        outcome.error = file.errorString();
        return outcome;
    }
    // Only a regular file has an end to send up to; a FIFO or a device could wait forever.
    if (file.isSequential()) {
        outcome.status = FileSendOutcome::Status::CannotRead;
        outcome.error = QStringLiteral("not a regular file");
        return outcome;
    }
    outcome.total = file.size();
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(pieceSize));
    while (outcome.sent < outcome.total) {
        const qint64 read = file.read(reinterpret_cast<char*>(piece.data()), pieceSize);
        if (read < 0) {
            outcome.status = FileSendOutcome::Status::CannotRead;
            outcome.error = file.errorString();
            return outcome;
        }
        if (read == 0) {
            outcome.status = FileSendOutcome::Status::EndedEarly;
            return outcome;
        }
        if (!sendPiece(std::span(piece).first(static_cast<std::size_t>(read)))) {
            outcome.status = FileSendOutcome::Status::NotSent;
            return outcome;
        }
        outcome.sent += read;
        if (!progress(outcome.sent, outcome.total)) {
            if (outcome.sent < outcome.total)
                outcome.status = FileSendOutcome::Status::Cancelled;
            return outcome;
        }
    }
    return outcome;
}

} // namespace keldora
