// The traffic log of a run without a window, on Windows: it appends to a file of its own,
// refuses a folder, and keeps its bound whether FILE.1 can be replaced or not.
#include <doctest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include "app/TrafficLog.h"

#include "DoctestQt.h"

using namespace keldora;

namespace {

qint64 sizeOf(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

} // namespace

TEST_CASE("traffic log: appends, and rotates into FILE.1 at its limit") {
    QTemporaryDir dir;
    REQUIRE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("traffic.log"));
    {
        QFile earlier(path);
        REQUIRE(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier\n");
    }
    constexpr qint64 kLimit = 2048;
    QStringList notices;
    TrafficLog log(
        path, [&notices](const QString& line) { notices << line; }, kLimit);
    REQUIRE(log.open());
    log.write(QByteArrayLiteral("hello"), false);
    {
        QFile file(path);
        REQUIRE(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        CHECK(text.startsWith("earlier\n"));
        CHECK(text.contains(" > 68 65 6C 6C 6F "));
    }
    for (int i = 0; i < 100; ++i) {
        log.write(QByteArray(40, char('a' + i % 26)), i % 2 == 0);
        CHECK(sizeOf(path) <= kLimit);
        CHECK(sizeOf(path + QStringLiteral(".1")) <= kLimit);
    }
    CHECK(sizeOf(path + QStringLiteral(".1")) > kLimit / 2);
    CHECK(notices.isEmpty());
}

TEST_CASE("traffic log: a folder at FILE.1 is left alone and FILE emptied; a folder as FILE "
          "is refused") {
    QTemporaryDir dir;
    REQUIRE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("traffic.log"));
    REQUIRE(QDir(dir.path()).mkdir(QStringLiteral("traffic.log.1")));
    constexpr qint64 kLimit = 2048;
    QStringList notices;
    TrafficLog log(
        path, [&notices](const QString& line) { notices << line; }, kLimit);
    REQUIRE(log.open());
    for (int i = 0; i < 100; ++i) {
        log.write(QByteArray(40, 'x'), true);
        CHECK(sizeOf(path) <= kLimit);
    }
    CHECK(QFileInfo(path + QStringLiteral(".1")).isDir());
    REQUIRE_FALSE(notices.isEmpty());
    CHECK(notices.front().contains(QStringLiteral("was emptied at its limit")));

    TrafficLog folder(dir.filePath(QStringLiteral("traffic.log.1")));
    CHECK_FALSE(folder.open());
    CHECK(folder.errorString() == QStringLiteral("a folder, not a regular file"));
}
