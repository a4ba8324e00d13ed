// A settings file of arbitrary content, loaded, saved over and loaded again. A SettingsError is
// a correct answer to a bad file; a crash, a hang, a leak or a broken invariant is not.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include "fuzz/FuzzCheck.h"
#include "settings/FileSettingsStore.h"
#include "settings/SavedSettings.h"
#include "settings/SettingsFile.h"

using namespace keldora;

namespace {

const std::vector<SettingsValue> kOrder{
    SettingsValue::Port, SettingsValue::Rate, SettingsValue::Bits,  SettingsValue::Stop,
    SettingsValue::Prty, SettingsValue::IP,   SettingsValue::Append};

QString settingsPath() {
    // In memory where the system offers it: each save syncs the file to its disk.
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                 ? QStringLiteral("/dev/shm/fuzz_settings-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/fuzz_settings-XXXXXX"));
    KELDORA_FUZZ_CHECK(dir.isValid());
    return dir.filePath(QStringLiteral("Keldora.conf"));
}

struct Outcome {
    bool loaded = false;
    SavedSettings settings;
    std::vector<SettingsValue> applied;
    std::string error; // empty when no SettingsError was raised
};

Outcome load(const QString& path) {
    Outcome outcome;
    try {
        outcome.loaded =
            loadSettings(FileSettingsStore(path), outcome.settings,
                         [&](SettingsValue value) { outcome.applied.push_back(value); });
    } catch (const SettingsError& error) {
        outcome.error = error.what();
        KELDORA_FUZZ_CHECK(!outcome.error.empty());
    }
    return outcome;
}

QByteArray contentsOf(const QString& path) {
    QFile file(path);
    KELDORA_FUZZ_CHECK(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// Whatever stands before the first '=' of each line: the names that the file may give values,
// found without the reader's rules.
QList<QString> candidateNames(const QByteArray& data) {
    QList<QString> names;
    for (const QByteArray& line : QByteArray(data).replace('\r', '\n').split('\n')) {
        if (const qsizetype equals = line.indexOf('='); equals >= 0)
            names.append(QString::fromUtf8(line.first(equals).trimmed()));
    }
    return names;
}

bool isSaved(const QString& name) {
    for (const SettingsValue value : kOrder) {
        if (settingName(value) == name)
            return true;
    }
    return false;
}

bool operator==(const SettingsFile::Value& a, const SettingsFile::Value& b) {
    return a.type == b.type && a.text == b.text && a.bytes == b.bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString path = settingsPath();
    {
        QFile file(path);
        KELDORA_FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                           file.write(bytes) == bytes.size());
    }
    const Outcome first = load(path);

    // Values are applied in their fixed order, each once; an error names the value after the
    // last one applied and ends the load there.
    KELDORA_FUZZ_CHECK(first.applied.size() <= kOrder.size());
    for (std::size_t i = 0; i < first.applied.size(); ++i)
        KELDORA_FUZZ_CHECK(first.applied[i] == kOrder[i]);
    if (!first.error.empty()) {
        KELDORA_FUZZ_CHECK(!first.loaded && first.applied.size() < kOrder.size());
        const std::string name = settingName(kOrder[first.applied.size()]).toStdString();
        KELDORA_FUZZ_CHECK(first.error == "Failed to get data for '" + name + "'" ||
                           first.error == "Invalid data type for '" + name + "'");
    } else if (first.loaded) {
        KELDORA_FUZZ_CHECK(first.applied.size() == kOrder.size());
    } else {
        KELDORA_FUZZ_CHECK(first.applied.empty());
    }
    for (const int index : {first.settings.rate, first.settings.bits, first.settings.stop,
                            first.settings.prty, first.settings.append}) {
        const int selected = savedListIndex(index, 15);
        KELDORA_FUZZ_CHECK(selected == -1 || (selected == index && selected >= 0 && selected < 15));
    }

    // Saved over the file, whatever it holds, the values load back as they were, and every
    // other value of [General] keeps what it was.
    {
        FileSettingsStore store(path);
        saveSettings(store, first.settings);
    }
    const Outcome saved = load(path);
    KELDORA_FUZZ_CHECK(saved.loaded && saved.error.empty());
    KELDORA_FUZZ_CHECK(saved.settings == first.settings);

    const QByteArray written = contentsOf(path);
    // A file over the size limit is not read, and so written afresh.
    const std::optional<SettingsFile> before = std::size_t(bytes.size()) <= kMaxSettingsFileBytes
                                                   ? SettingsFile::parse(bytes)
                                                   : std::nullopt;
    const std::optional<SettingsFile> after = SettingsFile::parse(written);
    KELDORA_FUZZ_CHECK(after);
    for (const QString& name : candidateNames(bytes)) {
        if (isSaved(name))
            continue;
        const SettingsFile::Value kept = after->value(name);
        KELDORA_FUZZ_CHECK(before ? kept == before->value(name)
                                  : kept.type == SettingType::Missing);
    }
    // Only the seven lines and a section header are new: an escape takes 6 bytes at most, and a
    // line its name, '=', '\n', a leading '@' and two quotes besides.
    qsizetype added = qsizetype(sizeof "[General]\n");
    for (const SettingsValue value : kOrder) {
        const SettingsFile::Value stored = after->value(settingName(value));
        KELDORA_FUZZ_CHECK(stored.type == SettingType::Text);
        added += settingName(value).size() + 5 + 6 * stored.text.size();
    }
    KELDORA_FUZZ_CHECK(written.size() <= (before ? bytes.size() : 0) + added);
    return 0;
}
