#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaType>
#include <QStringView>
#include <QVariant>

// QSettings turns an INI value whose text reads "@Variant(...)" or "@DateTime(...)" (also one
// element of a comma list) into a QVariant through QDataStream, which trusts the lengths in the
// data: a settings file of a few bytes could make the program allocate gigabytes. QSettings
// parses a whole section on first access and every section before a save, so even a key that
// Keldora never asks for would do it. The guard keeps QSettings' own reading of the file (lines,
// sections, keys, quotes, escapes, lists) and takes only the conversion of the values from it.

namespace keldora {

// Rewrites the bytes of an INI file so that each element of each value starts with "@@": "@@"
// goes at the start of every value (after its leading blanks) and after every comma that
// separates list elements (after the blanks that follow it). QSettings then reads every element
// "@@X" as the plain text "@X" and never converts anything.
QByteArray guardIniValues(QByteArrayView ini);

// A value of a type that Keldora neither reads nor can write back: a date and time, or a
// variant of any type other than those textSettingValue() decodes, or whose data is cut short
// or runs on.
struct OtherTypeValue {
    friend bool operator==(OtherTypeValue, OtherTypeValue) { return true; }
};

// The value that QSettings makes of the stored text `text`, without QDataStream: "@@x" is the
// text "@x", "@ByteArray(...)", "@String(...)" and "@Invalid()" what they say, "@Rect(...)",
// "@Size(...)" and "@Point(...)" a QRect, QSize or QPoint. "@Variant(...)" is decoded here with
// every length checked against the data there is, for a 32- or 64-bit integer, a QString or a
// QByteArray; any other variant and "@DateTime(...)" are an OtherTypeValue.
QVariant textSettingValue(QStringView text);

// What `read`, a value that QSettings read from bytes that guardIniValues() rewrote, stands for
// in the file: the text of each element, less the "@" that the guard added, through
// textSettingValue(). A list is a QStringList when all its elements are texts (as QSettings
// reads it) and a QVariantList otherwise.
QVariant unguardedIniValue(const QVariant& read);

// Whether QSettings can write `value` back: false for an OtherTypeValue, also within a list. (An
// integer is written back as its decimal text, as QSettings writes one.)
bool isWritableSettingValue(const QVariant& value);

} // namespace keldora

Q_DECLARE_METATYPE(keldora::OtherTypeValue)
