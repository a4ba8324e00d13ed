#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "settings/SettingsFile.h"
#include "settings/SettingsStore.h"

namespace keldora {

// Keldora writes seven short values (about 120 bytes); the limit leaves room for anything a
// user adds by hand, yet a file that is not a settings file is never read into memory whole.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{64} * 1024;

// How long a save waits for another program's lock on the file (earlier versions hold it for
// the few milliseconds of their own save) before it gives up.
inline constexpr std::chrono::milliseconds kSettingsLockWait{2000};

// The saved settings in a settings file (see SettingsFile.h). The file is read once, when the
// store is made, and only when it is a regular file (or a symlink to one) of at most
// kMaxSettingsFileBytes: a FIFO, a device, a folder, a larger or a malformed file is an
// unreadable store. It has no integer type: an integer is read from its decimal text, and
// a value of another type is "Invalid data type for '<name>'" as text and as integer (or
// "Failed to get data for '<name>'" when it holds more than 4 characters of data).
//
// Writes are kept until save(), which replaces the file whole, under the lock file that
// QSettings takes (`<file>.lock`), waited for kSettingsLockWait at most: the file as it is
// then, with the written values in place of theirs and every other line as it stands, goes
// to a new file beside it that is renamed over it. Only a regular file or nothing is
// replaced, through a symlink only when the link and its regular file belong to this user.
class FileSettingsStore final : public SettingsStore {
public:
    explicit FileSettingsStore(QString path);

    bool isReadable() const override { return contents_.has_value(); }
    QString fileName() const override { return path_; }
    SettingInfo info(const QString& name) const override;
    QString readText(const QString& name) const override;
    int readInteger(const QString& name) const override;
    void writeText(const QString& name, const QString& text) override;
    void writeInteger(const QString& name, int value) override;
    // Throws "Failed to set data for '<first name written>'" when the file cannot be
    // replaced, and "Settings not saved: cannot lock '<lock file>'" when the lock stays taken
    // or something other than a small lock file is in its place.
    void save() override;

    QString lockFileName() const { return path_ + QStringLiteral(".lock"); }

private:
    SettingsFile::Value value(const QString& name) const;

    QString path_;
    std::optional<SettingsFile> contents_;
    QList<std::pair<QString, QByteArray>> written_; // name and line
};

} // namespace keldora
