#include "settings/SettingsFile.h"

#include <QChar>

#include <algorithm>
#include <iterator>

namespace keldora {

namespace {

constexpr QByteArrayView kByteOrderMark("\xef\xbb\xbf");
constexpr QByteArrayView kGeneral("General");

struct Escape {
    char letter;    // after the backslash
    char character; // what it stands for
};
constexpr Escape kEscapes[] = {{'a', '\a'},  {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                               {'r', '\r'},  {'t', '\t'}, {'v', '\v'}, {'"', '"'},
                               {'\\', '\\'}, {'?', '?'},  {'\'', '\''}};
// The last two need no escape, so a text is written without them.
constexpr std::size_t kWrittenEscapes = std::size(kEscapes) - 2;

struct Line {
    QByteArrayView text; // without its line end
    enum Kind { Plain, Section, Value } kind = Plain;
    bool general = true; // in [General], or before the first section
    QByteArrayView key;
    QByteArrayView value;
};

// Hands each line of `data` to `visit`; false, at once, for a section without its ']'.
template <typename Visit> bool forEachLine(QByteArrayView data, Visit&& visit) {
    if (data.startsWith(kByteOrderMark))
        data = data.sliced(kByteOrderMark.size());
    bool general = true;
    qsizetype pos = 0;
    while (pos < data.size()) {
        qsizetype end = pos;
        while (end < data.size() && data[end] != '\n' && data[end] != '\r')
            ++end;
        Line line;
        line.text = data.sliced(pos, end - pos);
        pos = end + (data.sliced(end).startsWith("\r\n") ? 2 : 1);
        const QByteArrayView text = line.text.trimmed();
        const qsizetype equals = text.indexOf('=');
        if (text.startsWith('[')) {
            const qsizetype close = text.indexOf(']');
            if (close < 0)
                return false;
            general = text.sliced(1, close - 1) == kGeneral;
            line.kind = Line::Section;
        } else if (equals >= 0 && !text.startsWith(';')) {
            line.kind = Line::Value;
            line.key = text.first(equals).trimmed();
            line.value = text.sliced(equals + 1);
        }
        line.general = general;
        visit(line);
    }
    return true;
}

int digitValue(char ch, int base) {
    const int digit = ch >= '0' && ch <= '9'   ? ch - '0'
                      : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                      : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                               : base;
    return digit < base ? digit : -1;
}

// The character of the escape that starts at `raw[i]`, after its backslash, which `i` moves
// past; none for an escape that stands for nothing.
std::optional<QChar> unescape(QByteArrayView raw, qsizetype& i) {
    const char ch = raw[i++];
    for (const Escape& escape : kEscapes) {
        if (escape.letter == ch)
            return QLatin1Char(escape.character);
    }
    const int base = ch == 'x' ? 16 : 8;
    char16_t code = 0;
    if (base == 8) {
        if (digitValue(ch, 8) < 0)
            return std::nullopt;
        code = char16_t(ch - '0');
    } else if (i == raw.size() || digitValue(raw[i], 16) < 0) {
        return std::nullopt;
    }
    while (i < raw.size() && digitValue(raw[i], base) >= 0)
        code = char16_t(code * base + digitValue(raw[i++], base));
    return QChar(code);
}

SettingsFile::Value decodeValue(QByteArrayView raw) {
    QString text = QStringLiteral("");
    QByteArray pending; // bytes not yet decoded from UTF-8
    qsizetype kept = 0; // trailing blanks are cut down to this length at most
    bool quoted = false;
    bool list = false;
    const auto flush = [&] {
        text += QString::fromUtf8(pending);
        pending.clear();
    };
    qsizetype i = 0;
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t'))
        ++i;
    while (i < raw.size()) {
        const char ch = raw[i++];
        if (!quoted && ch == ';')
            break;
        list = list || (!quoted && ch == ',');
        if (ch != '"' && ch != '\\') {
            pending += ch;
            continue;
        }
        flush();
        if (ch == '"') {
            quoted = !quoted;
        } else if (i < raw.size()) {
            if (const std::optional<QChar> escaped = unescape(raw, i))
                text += *escaped;
        }
        // Blanks before a quote or an escape are part of the value.
        kept = text.size();
    }
    flush();
    while (text.size() > kept && (text.endsWith(u' ') || text.endsWith(u'\t')))
        text.chop(1);

    using Type = SettingType;
    if (list)
        return {Type::Other, {}, std::size_t(text.size())};
    if (text.startsWith(u"@@"))
        return {Type::Text, text.sliced(1), std::size_t(text.size() - 1)};
    if (text.startsWith(u"@String(") && text.endsWith(u')'))
        return {Type::Text, text.sliced(8).chopped(1), std::size_t(text.size() - 9)};
    if (text.startsWith(u'@') && text.contains(u'(') && text.endsWith(u')'))
        return {Type::Other, {}, std::size_t(text.size() - text.indexOf(u'(') - 2)};
    return {Type::Text, text, std::size_t(text.size())};
}

bool isHexDigit(QChar ch) {
    return ch.unicode() < 0x80 && digitValue(char(ch.unicode()), 16) >= 0;
}

// The letter of the escape that a text is written with for `ch`, or none.
std::optional<char> escapeLetter(QChar ch) {
    for (std::size_t i = 0; i < kWrittenEscapes; ++i) {
        if (ch == QLatin1Char(kEscapes[i].character))
            return kEscapes[i].letter;
    }
    return std::nullopt;
}

} // namespace

std::optional<SettingsFile> SettingsFile::parse(QByteArrayView bytes) {
    SettingsFile file;
    if (!forEachLine(bytes, [&](const Line& line) {
            if (line.kind == Line::Value && line.general)
                file.general_.insert(line.key.toByteArray(), line.value.toByteArray());
        }))
        return std::nullopt;
    return file;
}

SettingsFile::Value SettingsFile::value(const QString& name) const {
    const auto found = general_.constFind(name.toUtf8());
    return found == general_.cend() ? Value{} : decodeValue(*found);
}

QByteArray SettingsFile::textLine(const QString& name, const QString& text) {
    QString escaped = text.startsWith(u'@') ? QStringLiteral("@") : QString();
    // After a hex escape, a hex digit is escaped too, or it would be read as part of it.
    bool afterHex = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text[i];
        const char16_t code = ch.unicode();
        if (const std::optional<char> letter = escapeLetter(ch)) {
            escaped += u'\\';
            escaped += QLatin1Char(*letter);
            afterHex = false;
        } else if (ch.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            escaped += ch;
            escaped += text[++i];
            afterHex = false;
        } else if (code < 0x20 || code == 0x7f || ch.isSurrogate() || code == 0xfeff ||
                   (afterHex && isHexDigit(ch))) {
            // Control characters, units that UTF-8 cannot carry alone, and the byte order mark
            // that a UTF-8 decoder drops.
            escaped += QStringLiteral("\\x") + QString::number(code, 16);
            afterHex = true;
        } else {
            escaped += ch;
            afterHex = false;
        }
    }
    const bool quote = text.startsWith(u' ') || text.endsWith(u' ') || text.contains(u';') ||
                       text.contains(u',') || text.contains(u'=');
    const QByteArray value = escaped.toUtf8();
    return name.toUtf8() + '=' + (quote ? '"' + value + '"' : value);
}

QByteArray SettingsFile::integerLine(const QString& name, int value) {
    return name.toUtf8() + '=' + QByteArray::number(value);
}

QByteArray SettingsFile::withLines(QByteArrayView current,
                                   const QList<std::pair<QString, QByteArray>>& lines) {
    QByteArray block;
    QList<QByteArray> names;
    for (const auto& [name, line] : lines) {
        block += line + '\n';
        names.append(name.toUtf8());
    }
    const auto isWritten = [&](QByteArrayView key) {
        return std::any_of(names.cbegin(), names.cend(),
                           [&](const QByteArray& name) { return name == key; });
    };
    QByteArray kept;
    bool placed = false;
    const bool wellFormed = forEachLine(current, [&](const Line& line) {
        if (line.kind == Line::Value && line.general && isWritten(line.key))
            return;
        kept += line.text;
        kept += '\n';
        if (line.kind == Line::Section && line.general && !placed) {
            kept += block;
            placed = true;
        }
    });
    if (!wellFormed)
        return "[General]\n" + block;
    return placed ? kept : "[General]\n" + block + kept;
}

} // namespace keldora
