#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>

#include <cstddef>
#include <optional>
#include <utility>

#include "settings/SettingsStore.h"

namespace keldora {

// The settings file: UTF-8 lines `Key=Value` under `[General]`, as Qt's INI format holds them,
// so that the files of earlier versions, which saved through QSettings, read unchanged.
//
// Lines end at LF, CR LF or CR. Blank lines, lines that start with ';' and lines without '='
// are passed over. `[name]` starts a section (what follows its ']' is passed over); the values
// are those of [General] and of the lines before the first section, the last of a repeated key
// winning. A `[` line without its ']' makes the file malformed.
//
// A value runs from the '=' to the line's end or to a ';' outside quotes. Blanks around it are
// not part of it; '"' starts and ends a quoted part, in which blanks, ';' and ',' are plain
// characters. A backslash escapes: \a \b \f \n \r \t \v \" \? \' \\, \x and hex digits or \ and
// octal digits for one UTF-16 unit (its low 16 bits), and any other character is dropped with
// its backslash. A value is never continued on the next line.
//
// A value is text, except where QSettings wrote another type: a ',' outside quotes makes a
// list, and a text `@Name(...)` a typed value (@ByteArray, @Variant, @DateTime, @Invalid ...),
// both of type Other, whose data is the text between the parentheses (a list's: its whole
// text). Typed values are never decoded. "@@" stands for a text's leading '@', and
// `@String(...)` for the text within, as QSettings writes a text that holds a NUL.
class SettingsFile {
public:
    struct Value {
        SettingType type = SettingType::Missing; // Text, Other or Missing
        QString text;                            // with Text; never null
        std::size_t bytes = 0;                   // characters of data
    };

    // The file `bytes` (a byte order mark first is passed over); none when it is malformed.
    static std::optional<SettingsFile> parse(QByteArrayView bytes);

    Value value(const QString& name) const;

    // The line that holds the text or integer `name`, as QSettings wrote it, without its end.
    static QByteArray textLine(const QString& name, const QString& text);
    static QByteArray integerLine(const QString& name, int value);

    // The file `current` with `lines` (name and line) in place of every line of [General]
    // that holds one of their names, the others as they are. The new lines go first in the
    // first [General] section, or in a new one at the top; a malformed file is replaced.
    static QByteArray withLines(QByteArrayView current,
                                const QList<std::pair<QString, QByteArray>>& lines);

private:
    QHash<QByteArray, QByteArray> general_; // key -> its value as written
};

} // namespace keldora
