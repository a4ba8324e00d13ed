#pragma once

// Qt's strings in doctest's failure messages.
#include <doctest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace doctest {

template <> struct StringMaker<QString> {
    static String convert(const QString& value) { return ('"' + value.toUtf8() + '"').constData(); }
};

template <> struct StringMaker<QByteArray> {
    static String convert(const QByteArray& value) {
        return ("QByteArray(" + value.toHex(' ') + ")").constData();
    }
};

template <> struct StringMaker<QStringList> {
    static String convert(const QStringList& value) {
        return ("[" + value.join(QStringLiteral(", ")).toUtf8() + "]").constData();
    }
};

} // namespace doctest
