// The traffic store's scratch file on Windows: bytes beyond the memory budget go to a file that
// nobody else may open, come back byte for byte, and are gone when the store is.
#include <doctest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <vector>

#include "platform/SpillFile.h"
#include "views/ByteStore.h"

#include "DoctestQt.h"

using namespace keldora;

namespace {

QStringList scratchFiles(const QString& folder) {
    return QDir(folder).entryList({QString::fromLatin1(SpillFile::kPrefix) + QLatin1Char('*')},
                                  QDir::Files | QDir::Hidden | QDir::System);
}

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

} // namespace

TEST_CASE("byte store: bytes beyond the budget come back from the file, which goes with the "
          "store") {
    QTemporaryDir dir;
    REQUIRE(dir.isValid());
    const std::vector<std::uint8_t> bytes = pattern(3 * 1024 * 1024 + 123);
    {
        ByteStore::Options options;
        options.memoryBudget = ByteStore::kBlockBytes;
        options.folder = dir.path();
        ByteStore store(options);
        for (std::size_t at = 0; at < bytes.size(); at += 1000)
            store.append(
                std::span(bytes).subspan(at, std::min<std::size_t>(1000, bytes.size() - at)));
        CHECK(store.fileError().isEmpty());
        CHECK(store.begin() == 0);
        CHECK(store.fileBytes() > 2 * 1024 * 1024);
        std::vector<std::uint8_t> back(bytes.size());
        REQUIRE(store.read(0, back));
        CHECK(back == bytes);
        CHECK(scratchFiles(dir.path()).size() == 1);
        store.clear();
        CHECK(scratchFiles(dir.path()).isEmpty());
        store.append(std::span(bytes));
        CHECK(scratchFiles(dir.path()).size() == 1);
    }
    CHECK(scratchFiles(dir.path()).isEmpty());
}

TEST_CASE("spill file: unshared while open; leftovers of ended processes removed, others kept") {
    QTemporaryDir dir;
    REQUIRE(dir.isValid());
    const std::string folder = QDir::toNativeSeparators(dir.path()).toStdString();
    SpillFile file = SpillFile::create(folder);
    REQUIRE(file.isOpen());
    const QStringList names = scratchFiles(dir.path());
    REQUIRE(names.size() == 1);
    QFile other(dir.filePath(names.front()));
    CHECK_FALSE(other.open(QIODevice::ReadOnly));

    const std::vector<std::uint8_t> bytes = pattern(5000);
    std::size_t written = 0;
    REQUIRE(file.writeAt(100, bytes, written));
    CHECK(written == bytes.size());
    std::vector<std::uint8_t> back(bytes.size());
    REQUIRE(file.readAt(100, back));
    CHECK(back == bytes);
    CHECK(file.freeBytes().has_value());

    const QString prefix = QString::fromLatin1(SpillFile::kPrefix);
    const QString ended = prefix + QStringLiteral("4000000000-1"); // no such process id
    const QString unrelated = QStringLiteral("keldora-other-1");
    for (const QString& name : {ended, unrelated}) {
        QFile planted(dir.filePath(name));
        REQUIRE(planted.open(QIODevice::WriteOnly));
    }
    SpillFile::removeLeftovers(folder);
    CHECK_FALSE(QFile::exists(dir.filePath(ended)));
    CHECK(QFile::exists(dir.filePath(unrelated)));
    CHECK(scratchFiles(dir.path()).size() == 1); // ours, still open
    file.close();
    CHECK(scratchFiles(dir.path()).isEmpty());
}
