#include "settings/FileSettingsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include <string>
#include <string_view>
#include <utility>

#include "platform/PlainFile.h"

namespace keldora {

namespace {

// A Qt lock file holds a process id, a program name, a host name and two machine ids.
constexpr std::size_t kMaxLockFileBytes = 4096;

constexpr std::size_t kIntegerBytes = 4;

std::string localPath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

std::optional<SettingsFile> parsed(const PlainFileContents& contents) {
    if (contents.state != PlainFileState::Regular)
        return std::nullopt;
    return SettingsFile::parse(
        QByteArrayView(contents.bytes.data(), qsizetype(contents.bytes.size())));
}

[[noreturn]] void failLocked(const QString& lockFile) {
    throw SettingsError(
        QStringLiteral("Settings not saved: cannot lock '%1'").arg(lockFile).toStdString());
}

} // namespace

FileSettingsStore::FileSettingsStore(QString path)
    : path_(std::move(path)),
      contents_(parsed(readPlainFile(localPath(path_), kMaxSettingsFileBytes))) {}

SettingsFile::Value FileSettingsStore::value(const QString& name) const {
    return contents_ ? contents_->value(name) : SettingsFile::Value{};
}

SettingInfo FileSettingsStore::info(const QString& name) const {
    const SettingsFile::Value found = value(name);
    return {found.type, found.bytes};
}

QString FileSettingsStore::readText(const QString& name) const {
    const SettingsFile::Value found = value(name);
    if (found.type == SettingType::Text)
        return found.text;
    if (found.type != SettingType::Missing && found.bytes > 0)
        failSetting(kInvalidDataType, name);
    return {};
}

int FileSettingsStore::readInteger(const QString& name) const {
    const SettingsFile::Value found = value(name);
    if (found.type == SettingType::Missing ||
        (found.type == SettingType::Other && found.bytes > kIntegerBytes))
        failSetting(kFailedToGetData, name);
    bool ok = false;
    const int number = found.text.toInt(&ok, 10);
    if (found.type != SettingType::Text || !ok)
        failSetting(kInvalidDataType, name);
    return number;
}

void FileSettingsStore::writeText(const QString& name, const QString& text) {
    written_.append({name, SettingsFile::textLine(name, text)});
}

void FileSettingsStore::writeInteger(const QString& name, int value) {
    written_.append({name, SettingsFile::integerLine(name, value)});
}

void FileSettingsStore::save() {
    if (written_.isEmpty())
        return;
    // The file is written whole or not at all: the first value written is the first not stored.
    const QString& first = written_.first().first;
    if (!QDir().mkpath(QFileInfo(path_).absolutePath()))
        failSetting(kFailedToSetData, first);

    // QLockFile reads a lock file that is in its way: a FIFO there would hold it up for good
    // and a huge file fill the memory, so only a missing or small regular one is left to it.
    const QString lockName = lockFileName();
    for (const QString& name : {lockName, lockName + QStringLiteral(".rmlock")}) {
        if (!isMissingOrSmallRegular(localPath(name), kMaxLockFileBytes))
            failLocked(lockName);
    }
    QLockFile lock(lockName);
    if (!lock.tryLock(kSettingsLockWait)) {
        if (lock.error() == QLockFile::LockFailedError)
            failLocked(lockName);
        failSetting(kFailedToSetData, first);
    }

    const ReplaceTarget target = replaceTarget(localPath(path_));
    if (target.state != PlainFileState::Regular && target.state != PlainFileState::Missing)
        failSetting(kFailedToSetData, first);
    // Read again under the lock, so that what another program wrote meanwhile is kept. A file
    // too large to be a settings file is written afresh, as a malformed one is.
    PlainFileContents current{PlainFileState::Missing, {}};
    if (target.state == PlainFileState::Regular)
        current = readPlainFile(target.path, kMaxSettingsFileBytes);
    if (current.state == PlainFileState::Failed)
        failSetting(kFailedToSetData, first);
    const QByteArray bytes = SettingsFile::withLines(
        QByteArrayView(current.bytes.data(), qsizetype(current.bytes.size())), written_);
    if (!replacePlainFile(target.path, std::string_view(bytes.constData(), bytes.size())))
        failSetting(kFailedToSetData, first);
    written_.clear();
}

} // namespace keldora
