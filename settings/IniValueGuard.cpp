#include "settings/IniValueGuard.h"

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace keldora {

namespace {

// The places where QSettings starts an element of a value, found the way it reads the file:
// a line runs to an unquoted line end or ';' (a ';' at its start makes it a comment), a
// backslash takes the next byte with it (a CR LF or LF CR pair after it too), '"' toggles the
// quoting, a line that starts with '[' names a section and any other line holds a value after
// its first unquoted '='.

bool isSpace(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

bool isBlank(char ch) {
    return ch == ' ' || ch == '\t';
}

bool isLineEnd(char ch) {
    return ch == '\n' || ch == '\r';
}

// The byte after an escaped line end that belongs to it: LF after CR, CR after LF.
bool endsEscapedLineEnd(char escaped, char next) {
    return isLineEnd(escaped) && isLineEnd(next) && next != escaped;
}

struct IniLine {
    qsizetype start = 0;
    qsizetype end = 0;     // one past its last byte
    qsizetype equals = -1; // the first unquoted '=', -1 for none
};

// The line from `pos` on, which it moves past that line; false at the end of the data.
bool nextLine(QByteArrayView data, qsizetype& pos, IniLine& line) {
    const qsizetype size = data.size();
    qsizetype start = pos;
    while (start < size && isSpace(data[start]))
        ++start;
    qsizetype equals = -1;
    bool quoted = false;
    qsizetype i = start;
    bool ended = false;
    while (i < size && !ended) {
        const char ch = data[i++];
        switch (ch) {
        case '=':
            if (!quoted && equals == -1)
                equals = i - 1;
            break;
        case '\n':
        case '\r':
            if (i == start + 1) {
                ++start;
            } else if (!quoted) {
                --i;
                ended = true;
            }
            break;
        case '\\':
            if (i < size) {
                const char escaped = data[i++];
                if (i < size && endsEscapedLineEnd(escaped, data[i]))
                    ++i;
            }
            break;
        case '"':
            quoted = !quoted;
            break;
        case ';':
            if (i == start + 1) {
                while (i < size && !isLineEnd(data[i]))
                    ++i;
                while (i < size && isSpace(data[i]))
                    ++i;
                start = i;
            } else if (!quoted) {
                --i;
                ended = true;
            }
            break;
        default:
            break;
        }
    }
    pos = i;
    line = IniLine{start, i, equals};
    return i > start;
}

qsizetype skipBlanks(QByteArrayView data, qsizetype i, qsizetype end) {
    while (i < end && isBlank(data[i]))
        ++i;
    return i;
}

// Adds where each element of the value in [begin, end) starts.
void addElementStarts(QByteArrayView data, qsizetype begin, qsizetype end,
                      QList<qsizetype>& starts) {
    qsizetype i = skipBlanks(data, begin, end);
    starts.append(i);
    bool quoted = false;
    while (i < end) {
        const char ch = data[i++];
        if (ch == '\\') {
            if (i < end) {
                const char escaped = data[i++];
                if (i < end && endsEscapedLineEnd(escaped, data[i]))
                    ++i;
            }
        } else if (ch == '"') {
            quoted = !quoted;
        } else if (ch == ',' && !quoted) {
            i = skipBlanks(data, i, end);
            starts.append(i);
        }
    }
}

// Reads what QDataStream (version Qt 4.0, as QSettings uses it) wrote, checking each length.
class VariantData {
public:
    explicit VariantData(QByteArrayView bytes) : bytes_(bytes) {}

    bool atEnd() const { return pos_ == bytes_.size(); }

    std::optional<std::uint32_t> read32() {
        if (bytes_.size() - pos_ < 4)
            return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<std::uint8_t>(bytes_[pos_++]);
        return value;
    }

    std::optional<std::uint64_t> read64() {
        const std::optional<std::uint32_t> high = read32();
        const std::optional<std::uint32_t> low = read32();
        if (!high || !low)
            return std::nullopt;
        return (std::uint64_t(*high) << 32) | *low;
    }

    // A QByteArray: its byte count (all ones for a null one) and the bytes.
    std::optional<QByteArray> readBytes() {
        const std::optional<std::uint32_t> count = read32();
        if (!count)
            return std::nullopt;
        if (*count == kNull)
            return QByteArray();
        if (*count > std::uint64_t(bytes_.size() - pos_))
            return std::nullopt;
        const QByteArray bytes = bytes_.sliced(pos_, *count).toByteArray();
        pos_ += *count;
        return bytes;
    }

    // A QString: its byte count (all ones for a null one) and UTF-16 big-endian code units.
    std::optional<QString> readString() {
        const std::optional<std::uint32_t> count = read32();
        if (!count)
            return std::nullopt;
        if (*count == kNull)
            return QString();
        if (*count % 2 != 0 || *count > std::uint64_t(bytes_.size() - pos_))
            return std::nullopt;
        QString text(*count / 2, Qt::Uninitialized);
        for (qsizetype i = 0; i < text.size(); ++i) {
            const auto high = static_cast<std::uint8_t>(bytes_[pos_++]);
            const auto low = static_cast<std::uint8_t>(bytes_[pos_++]);
            text[i] = QChar(char16_t((high << 8) | low));
        }
        return text;
    }

private:
    static constexpr std::uint32_t kNull = 0xFFFFFFFF;
    QByteArrayView bytes_;
    qsizetype pos_ = 0;
};

// The data of "@Variant(...)" as QSettings passes it to QDataStream: the text after the opening
// parenthesis, closing one included, one byte a character ('?' beyond Latin-1).
QVariant decodeVariant(const QByteArray& data) {
    // Type ids as QDataStream writes them for version Qt 4.0.
    enum : std::uint32_t { Invalid = 0, Int = 2, UInt = 3, LongLong = 4, ULongLong = 5 };
    enum : std::uint32_t { String = 10, ByteArray = 12 };

    // The closing parenthesis follows the data of the value, and nothing else does.
    VariantData stream(QByteArrayView(data).chopped(1));
    const std::optional<std::uint32_t> type = stream.read32();
    if (!type)
        return QVariant::fromValue(OtherTypeValue());
    QVariant value = QVariant::fromValue(OtherTypeValue());
    switch (*type) {
    case Invalid:
        // No value: an empty text stands where it would be.
        if (stream.readString())
            value = QVariant();
        break;
    case Int:
        if (const auto number = stream.read32())
            value = QVariant(static_cast<qint32>(*number));
        break;
    case UInt:
        if (const auto number = stream.read32())
            value = QVariant(static_cast<quint32>(*number));
        break;
    case LongLong:
        if (const auto number = stream.read64())
            value = QVariant(static_cast<qint64>(*number));
        break;
    case ULongLong:
        if (const auto number = stream.read64())
            value = QVariant(static_cast<quint64>(*number));
        break;
    case String:
        if (auto text = stream.readString())
            value = QVariant(*text);
        break;
    case ByteArray:
        if (auto bytes = stream.readBytes())
            value = QVariant(*bytes);
        break;
    default:
        break;
    }
    return stream.atEnd() ? value : QVariant::fromValue(OtherTypeValue());
}

// The numbers of "@Rect(1 2 3 4)" and the like, split as QSettings splits them: at each space,
// and at each ')', which ends an argument without starting a new one.
QStringList splitArguments(QStringView text, qsizetype open) {
    QStringList arguments;
    QString argument;
    for (qsizetype i = open + 1; i < text.size(); ++i) {
        const QChar ch = text[i];
        if (ch == u')') {
            arguments.append(argument);
        } else if (ch == u' ') {
            arguments.append(argument);
            argument.clear();
        } else {
            argument.append(ch);
        }
    }
    return arguments;
}

} // namespace

QByteArray guardIniValues(QByteArrayView ini) {
    // QSettings skips a UTF-8 byte order mark before the first line.
    const QByteArrayView bom("\xef\xbb\xbf");
    const qsizetype offset = ini.startsWith(bom) ? bom.size() : 0;
    const QByteArrayView data = ini.sliced(offset);

    QList<qsizetype> starts;
    qsizetype pos = 0;
    IniLine line;
    while (nextLine(data, pos, line)) {
        if (data[line.start] != '[' && line.equals >= 0)
            addElementStarts(data, line.equals + 1, line.end, starts);
    }

    QByteArray guarded;
    guarded.reserve(ini.size() + 2 * starts.size());
    guarded.append(ini.first(offset));
    qsizetype copied = 0;
    for (const qsizetype start : starts) {
        guarded.append(data.sliced(copied, start - copied));
        guarded.append("@@");
        copied = start;
    }
    guarded.append(data.sliced(copied));
    return guarded;
}

QVariant textSettingValue(QStringView text) {
    if (!text.startsWith(u'@'))
        return text.toString();
    if (text.endsWith(u')')) {
        if (text.startsWith(u"@ByteArray("))
            return text.sliced(11).chopped(1).toLatin1();
        if (text.startsWith(u"@String("))
            return text.sliced(8).chopped(1).toString();
        if (text.startsWith(u"@Variant("))
            return decodeVariant(text.sliced(9).toLatin1());
        if (text.startsWith(u"@DateTime("))
            return QVariant::fromValue(OtherTypeValue());
        if (text.startsWith(u"@Rect(")) {
            const QStringList n = splitArguments(text, 5);
            if (n.size() == 4)
                return QRect(n[0].toInt(), n[1].toInt(), n[2].toInt(), n[3].toInt());
        } else if (text.startsWith(u"@Size(")) {
            const QStringList n = splitArguments(text, 5);
            if (n.size() == 2)
                return QSize(n[0].toInt(), n[1].toInt());
        } else if (text.startsWith(u"@Point(")) {
            const QStringList n = splitArguments(text, 6);
            if (n.size() == 2)
                return QPoint(n[0].toInt(), n[1].toInt());
        } else if (text == u"@Invalid()") {
            return QVariant();
        }
    }
    if (text.startsWith(u"@@"))
        return text.sliced(1).toString();
    return text.toString();
}

QVariant unguardedIniValue(const QVariant& read) {
    // Every element read from guarded bytes starts with the guard's "@", unless a UTF-8
    // sequence cut short by a comma ran on into it (QSettings decodes a list as one stream,
    // which puts U+FFFD first); such an element, like anything unexpected, is of another type.
    switch (read.typeId()) {
    case QMetaType::UnknownType:
        return QVariant();
    case QMetaType::QString: {
        const QString text = read.toString();
        return text.startsWith(u'@') ? textSettingValue(QStringView(text).sliced(1))
                                     : QVariant::fromValue(OtherTypeValue());
    }
    case QMetaType::QStringList: {
        // As QSettings reads a list: texts ("@@" for "@"), unless an element starts with one
        // "@" only, which makes every element a value of its own.
        QStringList texts;
        for (QString text : read.toStringList()) {
            if (!text.startsWith(u'@'))
                return QVariant::fromValue(OtherTypeValue());
            text.remove(0, 1);
            texts.append(text);
        }
        const auto isValue = [](const QString& text) {
            return text.startsWith(u'@') && !text.startsWith(u"@@");
        };
        if (std::none_of(texts.cbegin(), texts.cend(), isValue)) {
            for (QString& text : texts) {
                if (text.startsWith(u'@'))
                    text.remove(0, 1);
            }
            return texts;
        }
        QVariantList values;
        for (const QString& text : texts)
            values.append(textSettingValue(text));
        return values;
    }
    default:
        return QVariant::fromValue(OtherTypeValue());
    }
}

bool isWritableSettingValue(const QVariant& value) {
    if (value.typeId() == QMetaType::QVariantList) {
        for (const QVariant& element : value.toList()) {
            if (!isWritableSettingValue(element))
                return false;
        }
        return true;
    }
    return value.metaType() != QMetaType::fromType<OtherTypeValue>();
}

} // namespace keldora
