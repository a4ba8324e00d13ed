// The load of the saved settings from an INI file of arbitrary content. A SettingsError is a
// correct answer to a bad file; a crash, a hang, a leak or a broken invariant is not.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include "fuzz/FuzzCheck.h"
#include "settings/SavedSettings.h"

using namespace keldora;

namespace {

const std::vector<SettingsValue> kOrder{
    SettingsValue::Port, SettingsValue::Rate, SettingsValue::Bits,  SettingsValue::Stop,
    SettingsValue::Prty, SettingsValue::IP,   SettingsValue::Append};

QTemporaryDir& folder() {
    static QTemporaryDir dir;
    return dir;
}

// QSettings keeps parsed files by name, and a file rewritten within the same timestamp tick
// with the same size would be read from that cache: every input gets a name of its own.
QString freshPath() {
    static unsigned long long serial = 0;
    return folder().filePath(QStringLiteral("Keldora-%1.conf").arg(++serial));
}

bool writeFile(const QString& path, const std::uint8_t* data, std::size_t size) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) ==
               static_cast<qint64>(size);
}

struct Outcome {
    bool loaded = false;
    SavedSettings settings;
    std::vector<SettingsValue> applied;
    std::string error; // empty when no SettingsError was raised
};

Outcome load(const QString& path) {
    Outcome outcome;
    const std::unique_ptr<SettingsStore> store = openSettingsStore(path);
    try {
        outcome.loaded = loadSettings(*store, outcome.settings, [&](SettingsValue value) {
            outcome.applied.push_back(value);
        });
    } catch (const SettingsError& error) {
        outcome.error = error.what();
        KELDORA_FUZZ_CHECK(!outcome.error.empty());
    }
    return outcome;
}

// Whether QSettings can read `data` without converting a value through QDataStream (only an
// element that starts with '@' is converted, and without an '@' byte only a hex or octal escape
// could make one), and reads it as Keldora does. The bytes must be ASCII for that: QSettings
// decodes each value's UTF-8 as one stream, which drops a byte-order mark at its start and
// runs a sequence that a comma cuts short on into the next element; the guard's "@@" moves
// where that stream starts, so Keldora keeps such a mark and reads such a list as a value of
// another type.
bool isComparableWithQSettings(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] >= 0x80)
            return false;
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '@')
            return false;
        if (data[i] == '\\' && i + 1 < size &&
            (data[i + 1] == 'x' || (data[i + 1] >= '0' && data[i + 1] <= '7')))
            return false;
    }
    return true;
}

// Where QSettings reads the file safely, Keldora reads the same keys and values from it.
void checkSameValuesAsQSettings(const QString& path) {
    const QSettings plain(path, QSettings::IniFormat);
    const bool plainReadable = plain.status() == QSettings::NoError;
    const std::unique_ptr<SettingsStore> store = openSettingsStore(path);
    KELDORA_FUZZ_CHECK(store->isReadable() == plainReadable);
    const QStringList keys = plain.allKeys();
    KELDORA_FUZZ_CHECK(store->values().allKeys() == keys);
    for (const QString& key : keys) {
        const QVariant expected = plain.value(key);
        const QVariant value = store->value(key);
        KELDORA_FUZZ_CHECK(value.typeId() == expected.typeId() && value == expected);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    KELDORA_FUZZ_CHECK(folder().isValid());
    const QString path = freshPath();
    KELDORA_FUZZ_CHECK(writeFile(path, data, size));
    const Outcome first = load(path);
    if (isComparableWithQSettings(data, size))
        checkSameValuesAsQSettings(path);

    // Values are applied in their fixed order, each once; an error names the value after the
    // last one applied and ends the load there.
    KELDORA_FUZZ_CHECK(first.applied.size() <= kOrder.size());
    for (std::size_t i = 0; i < first.applied.size(); ++i)
        KELDORA_FUZZ_CHECK(first.applied[i] == kOrder[i]);
    if (!first.error.empty()) {
        KELDORA_FUZZ_CHECK(!first.loaded && first.applied.size() < kOrder.size());
        const QString name = settingName(kOrder[first.applied.size()]);
        const std::string failedGet = "Failed to get data for '" + name.toStdString() + "'";
        const std::string invalidType = "Invalid data type for '" + name.toStdString() + "'";
        KELDORA_FUZZ_CHECK(first.error == failedGet || first.error == invalidType);
    } else if (first.loaded) {
        KELDORA_FUZZ_CHECK(first.applied.size() == kOrder.size());
    } else {
        KELDORA_FUZZ_CHECK(first.applied.empty());
    }

    // Whatever loaded in full is saved and loads back the same.
    if (first.loaded) {
        const QString copy = freshPath();
        {
            const std::unique_ptr<SettingsStore> store = openSettingsStore(copy);
            saveSettings(*store, first.settings);
        }
        const Outcome second = load(copy);
        KELDORA_FUZZ_CHECK(second.loaded && second.error.empty());
        KELDORA_FUZZ_CHECK(second.settings == first.settings);
        QFile::remove(copy);
    }
    // Saved over the file itself, whatever it holds, the values load back the same.
    {
        const std::unique_ptr<SettingsStore> store = openSettingsStore(path);
        saveSettings(*store, first.settings);
    }
    const Outcome saved = load(path);
    KELDORA_FUZZ_CHECK(saved.loaded && saved.error.empty());
    KELDORA_FUZZ_CHECK(saved.settings == first.settings);

    for (const int index : {first.settings.rate, first.settings.bits, first.settings.stop,
                            first.settings.prty, first.settings.append}) {
        const int selected = savedListIndex(index, 15);
        KELDORA_FUZZ_CHECK(selected == -1 || (selected == index && selected >= 0 && selected < 15));
    }
    QFile::remove(path);
    return 0;
}
