#include "views/TrafficSave.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include <QFile>
#include <QSaveFile>

#include "platform/PlainFile.h"
#include "views/ByteStore.h"

namespace keldora {
namespace {

constexpr std::int64_t kSaveBlock = std::int64_t{1024} * 1024;

// The UTF-8 of what one byte shows in a view.
struct Utf8Text {
    std::array<char, 3 * ByteText::kMaxLength> bytes{};
    std::uint8_t length = 0;
};

struct Utf8Texts {
    std::array<Utf8Text, 256> plain;
    Utf8Text lfAfterCr; // nothing: the CR made the line break
};

Utf8Texts makeUtf8Texts(TrafficKind kind) {
    Utf8Texts texts;
    for (int value = 0; value < 256; ++value) {
        const ByteText& text = byteText(kind, static_cast<std::uint8_t>(value));
        const QByteArray utf8 =
            QString(reinterpret_cast<const QChar*>(text.chars.data()), text.length).toUtf8();
        Utf8Text& out = texts.plain[static_cast<std::size_t>(value)];
        out.length = static_cast<std::uint8_t>(utf8.size());
        std::memcpy(out.bytes.data(), utf8.constData(), static_cast<std::size_t>(utf8.size()));
    }
    return texts;
}

const Utf8Texts& utf8Texts(TrafficKind kind) {
    static const std::array<Utf8Texts, 3> texts = {makeUtf8Texts(TrafficKind::Characters),
                                                   makeUtf8Texts(TrafficKind::Hex),
                                                   makeUtf8Texts(TrafficKind::Decimal)};
    return texts[static_cast<std::size_t>(kind)];
}

SaveOutcome failed(const QString& error) {
    return {SaveOutcome::Status::Failed, error};
}

// Whether the rename at the end may put the new file at `target`: only over a regular file or
// where nothing is, so that a device, FIFO, socket or folder is never replaced.
bool mayReplace(const std::string& target) {
    return isMissingOrSmallRegular(target, std::numeric_limits<std::size_t>::max());
}

} // namespace

SaveOutcome saveTraffic(const ByteStore& store, std::int64_t from, std::int64_t to,
                        std::optional<TrafficKind> textOf, const QString& path,
                        const SaveProgress& progress) {
    from = std::max(from, store.begin());
    to = std::clamp(to, from, store.end());
    const std::string local = QFile::encodeName(path).toStdString();
    const ReplaceTarget target = replaceTarget(local);
    if (target.state == PlainFileState::Refused)
        return failed(QString::fromLocal8Bit(refusalReason(local)));
    if (target.state == PlainFileState::Failed)
        return failed(QString::fromLocal8Bit(std::generic_category().message(errno).c_str()));
    // Through a link, the file it leads to is replaced, and the link stays.
    QSaveFile file(QFile::decodeName(QByteArray::fromStdString(target.path)));
    if (!file.open(QIODevice::WriteOnly))
        return failed(file.errorString());

    const Utf8Texts* texts = textOf ? &utf8Texts(*textOf) : nullptr;
    const bool characters = textOf == TrafficKind::Characters;
    bool afterCr = characters && from > store.begin() && store.at(from - 1) == std::uint8_t{'\r'};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kSaveBlock));
    QByteArray text;
    // Each byte's text is at most four UTF-8 bytes; the last copy may run a little past that.
    if (texts)
        text.resize(kSaveBlock * static_cast<qsizetype>(ByteText::kMaxLength) +
                    static_cast<qsizetype>(sizeof(Utf8Text::bytes)));
    for (std::int64_t at = from; at < to;) {
        const auto count = static_cast<std::size_t>(std::min(kSaveBlock, to - at));
        const std::span<std::uint8_t> block = std::span(bytes).first(count);
        if (!store.read(at, block)) {
            file.cancelWriting();
            return failed(QStringLiteral("the traffic is no longer kept"));
        }
        const char* out = reinterpret_cast<const char*>(block.data());
        auto length = static_cast<qint64>(count);
        if (texts) {
            char* end = text.data();
            for (const std::uint8_t byte : block) {
                const Utf8Text& piece =
                    afterCr && byte == '\n' ? texts->lfAfterCr : texts->plain[byte];
                afterCr = characters && byte == '\r';
                std::memcpy(end, piece.bytes.data(), piece.bytes.size());
                end += piece.length;
            }
            out = text.constData();
            length = end - text.constData();
        }
        if (file.write(out, length) != length)
            return failed(file.errorString());
        at += static_cast<std::int64_t>(count);
        if (progress && !progress(at - from, to - from)) {
            file.cancelWriting();
            return {SaveOutcome::Status::Cancelled, {}};
        }
    }
    // Looked at again just before the rename, which would put the file in place of anything.
    if (!mayReplace(target.path)) {
        file.cancelWriting();
        return failed(QString::fromLocal8Bit(refusalReason(target.path)));
    }
    if (!file.commit())
        return failed(file.errorString());
    return {};
}

} // namespace keldora
