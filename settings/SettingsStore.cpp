#include "settings/SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QLockFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <optional>
#include <string>
#include <utility>

#include "platform/PlainFile.h"
#include "settings/IniValueGuard.h"

#ifdef Q_OS_WIN
#include <windows.h>

#include "platform/win32/Registry.h"
#endif

namespace keldora {

namespace {

// A Qt lock file holds a process id, a program name, a host name and two machine ids.
constexpr std::size_t kMaxLockFileBytes = 4096;

// Where an unreadable store's values come from: a path below a device, which no file can ever
// take, so that they are always empty.
const char kNoFile[] = "/dev/null/Keldora.conf";

std::string localPath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// Writes `bytes` as the file `name` of the private folder `dir` (only this user may enter it)
// and returns its path. Empty when that fails.
QString privateCopy(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    if (!dir.isValid())
        return {};
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
        return {};
    return path;
}

// A private copy of the INI file `bytes` with its values guarded (see IniValueGuard.h).
QString guardedCopy(const QTemporaryDir& dir, const QString& name, const std::string& bytes) {
    return privateCopy(dir, name,
                       guardIniValues(QByteArrayView(bytes.data(), qsizetype(bytes.size()))));
}

// Whether QSettings keeps `key` as it is when a value is set under it: it drops empty parts.
bool isPlainKey(const QString& key) {
    return !key.isEmpty() && !key.startsWith(u'/') && !key.endsWith(u'/') &&
           !key.contains(QStringLiteral("//"));
}

#ifdef Q_OS_WIN
// QSettings cannot tell an empty key from a missing one, and reading through it creates the key.
bool userKeyExists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Tovrik\\Keldora", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}
#endif

} // namespace

QVariant storedSettingValue(const QSettings& store, const QString& key) {
#ifdef Q_OS_WIN
    if (store.format() == QSettings::NativeFormat) {
        // QSettings converts registry text as it converts INI text, so text is read here.
        const win32::RegistryKey registry(store.fileName());
        switch (registry.info(key).type) {
        case win32::RegistryType::Missing:
            return {};
        case win32::RegistryType::Text:
            if (const std::optional<QString> text = registry.text(key))
                return textSettingValue(*text);
            return {};
        case win32::RegistryType::Integer32:
            return store.value(key);
        case win32::RegistryType::Other:
            return QVariant::fromValue(OtherTypeValue());
        }
        return {};
    }
#endif
    return unguardedIniValue(store.value(key));
}

QString userSettingsFile() {
    // Where QSettings keeps the user's own INI store for this organisation and application.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Tovrik/Keldora.conf");
}

SettingsStore::SettingsStore(const QString& file) : file_(file) {
#ifdef Q_OS_WIN
    if (file_.isEmpty()) {
        values_ = std::make_unique<QSettings>(QStringLiteral("Tovrik"), QStringLiteral("Keldora"));
        // Only the user's own store counts: no organisation-wide or system-wide values.
        values_->setFallbacksEnabled(false);
        readable_ = values_->status() == QSettings::NoError && userKeyExists();
        return;
    }
#else
    if (file_.isEmpty())
        file_ = userSettingsFile();
#endif
    const PlainFileContents contents = readPlainFile(localPath(file_), kMaxSettingsFileBytes);
    QString copy;
    if (contents.state == PlainFileState::Regular) {
        copyDir_ = std::make_unique<QTemporaryDir>();
        copy = guardedCopy(*copyDir_, QStringLiteral("Keldora.conf"), contents.bytes);
    }
    values_ = std::make_unique<QSettings>(copy.isEmpty() ? QString::fromLatin1(kNoFile) : copy,
                                          QSettings::IniFormat);
    readable_ = !copy.isEmpty() && values_->status() == QSettings::NoError;
}

SettingsStore::~SettingsStore() = default;

QVariant SettingsStore::value(const QString& key) const {
    return storedSettingValue(*values_, key);
}

QString SettingsStore::fileName() const {
    return file_.isEmpty() ? values_->fileName() : file_;
}

QString SettingsStore::lockFileName() const {
    return fileName() + QStringLiteral(".lock");
}

StoreWrite SettingsStore::write(const std::function<void(QSettings&)>& change) {
    if (file_.isEmpty()) {
        change(*values_);
        values_->sync();
        return values_->status() == QSettings::AccessError ? StoreWrite::Failed
                                                           : StoreWrite::Written;
    }
    if (!QDir().mkpath(QFileInfo(file_).absolutePath()))
        return StoreWrite::Failed;

    // QLockFile reads a lock file that is in its way: a FIFO there would hold it up for good
    // and a huge file fill the memory, so only a missing or small regular one is left to it.
    const QString lockName = lockFileName();
    for (const QString& name : {lockName, lockName + QStringLiteral(".rmlock")}) {
        if (!isMissingOrSmallRegular(localPath(name), kMaxLockFileBytes))
            return StoreWrite::Locked;
    }
    QLockFile lock(lockName);
    if (!lock.tryLock(kSettingsLockWait))
        return lock.error() == QLockFile::LockFailedError ? StoreWrite::Locked : StoreWrite::Failed;

    const ReplaceTarget target = replaceTarget(localPath(file_));
    if (target.state != PlainFileState::Regular && target.state != PlainFileState::Missing)
        return StoreWrite::Failed;
    PlainFileContents current;
    current.state = PlainFileState::Missing;
    if (target.state == PlainFileState::Regular)
        current = readPlainFile(target.path, kMaxSettingsFileBytes);
    // A file too large to be a settings file is written afresh, as a malformed one is.
    if (current.state == PlainFileState::Failed)
        return StoreWrite::Failed;

    // QSettings would read the file and write back what it read, values of every type: it is
    // read here as the constructor reads it, and what can be written back goes into a fresh file.
    // Values of a type Keldora does not read (dates, variants of other types) are left out.
    const QTemporaryDir dir;
    QList<std::pair<QString, QVariant>> kept;
    if (current.state == PlainFileState::Regular) {
        const QString currentCopy = guardedCopy(dir, QStringLiteral("current.conf"), current.bytes);
        if (currentCopy.isEmpty())
            return StoreWrite::Failed;
        const QSettings existing(currentCopy, QSettings::IniFormat);
        for (const QString& key : existing.allKeys()) {
            const QVariant value = unguardedIniValue(existing.value(key));
            if (isPlainKey(key) && isWritableSettingValue(value))
                kept.append({key, value});
        }
    }
    if (!dir.isValid())
        return StoreWrite::Failed;
    const QString copy = dir.filePath(QStringLiteral("Keldora.conf"));
    {
        QSettings settings(copy, QSettings::IniFormat);
        for (const auto& [key, value] : kept)
            settings.setValue(key, value);
        change(settings);
        settings.sync();
        if (settings.status() == QSettings::AccessError)
            return StoreWrite::Failed;
    }
    QFile written(copy);
    if (!written.open(QIODevice::ReadOnly))
        return StoreWrite::Failed;
    const QByteArray bytes = written.readAll();
    return replacePlainFile(target.path, std::string_view(bytes.constData(), bytes.size()))
               ? StoreWrite::Written
               : StoreWrite::Failed;
}

} // namespace keldora
