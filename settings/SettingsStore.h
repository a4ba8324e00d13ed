#pragma once

#include <QString>
#include <QVariant>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

class QSettings;
class QTemporaryDir;

namespace keldora {

// Keldora writes seven short values (about 120 bytes); the limit leaves room for anything a
// user adds by hand, yet a file that is not a settings file is never read into memory whole.
inline constexpr std::size_t kMaxSettingsFileBytes = 64 * 1024;

// How long a save waits for another program's lock on the file (QSettings holds it for the
// few milliseconds of its own save) before it gives up.
inline constexpr std::chrono::milliseconds kSettingsLockWait{2000};

// What a write of the store came to.
enum class StoreWrite {
    Written,
    Failed, // the file or its folder could not be written
    Locked, // the lock file stayed taken, or something other than a lock file is in its place
};

// The user's saved settings: the registry key on Windows, an INI file elsewhere. A file is
// read once, when the store is opened, and only when it is a regular file (or a symlink to
// one) of at most kMaxSettingsFileBytes: a FIFO, a device, a folder or a larger file reads as
// an unreadable store. QSettings parses a private copy of the bytes read, so that it never
// opens the user's path itself, with every value guarded (see IniValueGuard.h): read values
// through value() or storedSettingValue(), never through QSettings::value().
class SettingsStore {
public:
    // The user's own store (organisation "Tovrik", application "Keldora": the registry on
    // Windows, Tovrik/Keldora.conf in the configuration folder elsewhere), or the INI file
    // `file` when it is not empty.
    explicit SettingsStore(const QString& file = {});
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Whether the store exists and could be read; an empty file exists. A malformed file
    // counts as an unreadable one.
    bool isReadable() const { return readable_; }
    // The values as read (none for an unreadable store), for storedSettingValue().
    const QSettings& values() const { return *values_; }
    // The value of `key` (see storedSettingValue()).
    QVariant value(const QString& key) const;
    // The INI file's path, or the registry key's name.
    QString fileName() const;
    // The lock file that a save of the INI file takes (Qt's QLockFile, as QSettings uses).
    QString lockFileName() const;

    // Applies `change` to the values as they are in the store now and stores the result. A
    // file is re-read under its lock, so that values another program wrote since are kept
    // (all but those of a type that Keldora does not read, which are left out), and replaced
    // whole: written beside the file it replaces, then renamed over it. Only a
    // regular file or nothing is replaced, through a symlink only when the link and its
    // regular file belong to this user; the lock is waited for kSettingsLockWait at most.
    StoreWrite write(const std::function<void(QSettings&)>& change);

private:
    QString file_; // empty for the registry
    std::unique_ptr<QTemporaryDir> copyDir_;
    std::unique_ptr<QSettings> values_;
    bool readable_ = false;
};

// The value of `key` in `store`, a SettingsStore's values(), as QSettings would convert its
// stored text, but without QDataStream (see textSettingValue()): invalid when missing, an
// OtherTypeValue for a type that Keldora does not read.
QVariant storedSettingValue(const QSettings& store, const QString& key);

// The path of the user's own settings file where the store is a file.
QString userSettingsFile();

} // namespace keldora
