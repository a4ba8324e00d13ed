// "Send file…" through the simulator: a megabyte of every byte value reaches the device's
// serial line byte for byte, in pieces of 255, and a cancel, a file that gets shorter and a
// file that is removed while it is sent end the way they say.
#include <QFile>
#include <QProgressDialog>
#include <QTest>

#include <atomic>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/LocalEnds.h"
#include "tests/support/Simulator.h"
#include "tests/support/WindowFixture.h"
#include "views/ByteStore.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

// 1048576 bytes, which is 4112 pieces of 255 and a last one of 16, so the send also has to handle
// a short final piece.
constexpr qsizetype kFileSize = qsizetype{1} << 20;
constexpr int kSendTimeoutMs = 240000;

// Every byte value, often, in an order that is no simple count.
QByteArray everyValue(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    // 7 is odd, so 256 consecutive steps of it modulo 256 give every value once. The i / 256 term
    // moves each block on by one: block 0 begins with 0 and block 1 with (1792 + 1) & 0xFF = 1. A
    // lost or repeated block therefore shows, though the pattern as a whole repeats after 65536
    // bytes.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

// Reads the device's serial line on a thread of its own until stopped.
class LineReader {
public:
    explicit LineReader(UniqueFd line)
        : line_(std::move(line)), thread_([this](std::stop_token stop) { run(stop); }) {}

    // The copy shares its data with received_ until run() next appends, which detaches it, so the
    // caller's bytes stay as they were.
    QByteArray received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    qsizetype size() const {
        std::lock_guard lock(mutex_);
        return received_.size();
    }

private:
    void run(const std::stop_token& stop) {
        std::array<char, 65536> buffer{};
        while (!stop.stop_requested()) {
            pollfd ready{line_.get(), POLLIN, 0};
            // The 100 ms limit brings the loop back to the stop request even when the line is
            // silent; without it the join could wait forever.
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            const ssize_t got = ::read(line_.get(), buffer.data(), buffer.size());
            if (got > 0) {
                // Locked for the append alone, so size() and received() never wait for a poll or a
                // read.
                std::lock_guard lock(mutex_);
                received_.append(buffer.data(), got);
            }
        }
    }

    UniqueFd line_;
    mutable std::mutex mutex_;
    QByteArray received_;
    // Declared last: the thread starts once the other members exist, and is stopped and joined
    // before any of them is destroyed.
    std::jthread thread_;
};

enum class Meanwhile { Nothing, Cancel, Shorten, Remove };

} // namespace

// QTest runs sendFile() once for each row of sendFile_data(), and each run makes its own folder,
// simulator and window, so no row sees what another did to its file.
class tst_FileSend : public QObject {
    Q_OBJECT

private slots:
    void sendFile_data() {
        QTest::addColumn<Meanwhile>("meanwhile");
        QTest::addRow("the whole megabyte") << Meanwhile::Nothing;
        QTest::addRow("cancelled halfway") << Meanwhile::Cancel;
        QTest::addRow("shortened halfway") << Meanwhile::Shorten;
        QTest::addRow("removed halfway: the open file is sent whole") << Meanwhile::Remove;
    }
    void sendFile() {
        QFETCH(Meanwhile, meanwhile);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("every value.bin"));
        const QByteArray bytes = everyValue(kFileSize);
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(bytes), kFileSize);
        }
        // Chosen up front because the simulator and the window must both be given the same port.
        const std::uint16_t listenerPort = freeLoopbackPort();
        Simulator simulator;
        QVERIFY(simulator.start(QStringLiteral(KELDORA_DEVSIM_PATH),
                                folder.filePath(QStringLiteral("DEV")), listenerPort));
        WindowFixture f({}, {1000ms, 2000ms}, [&](MainSeams& seams) {
            seams.devicePort = simulator.port;
            seams.listenerPort = listenerPort;
            seams.progressDelay = 0ms;
            seams.chooseFile = [&path](QWidget*, FileChoice choice) {
                return choice == FileChoice::FileToSend ? path : QString();
            };
        });
        // Reading has to start before the send and on another thread, since SendFileClick()
        // returns only when the send has ended.
        LineReader line(openRaw(simulator.line));
        f.frm->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.frm.get()));
        f.clickConnect();
        QVERIFY2(f.frm->isWorking(), qPrintable(f.prompts->texts().join(u'|')));

        // Halfway through, from the event loop that the progress dialog runs between pieces.
        std::uint64_t sentThen = 0;
        QTimer halfway;
        connect(&halfway, &QTimer::timeout, f.frm.get(), [&] {
            const std::uint64_t sent = f.frm->session().state().sent;
            if (sent < std::uint64_t(kFileSize) / 2)
                return;
            // Stopped before acting, so that later turns of the event loop cannot cancel, shorten
            // or remove a second time.
            halfway.stop();
            sentThen = sent;
            if (meanwhile == Meanwhile::Cancel) {
                auto* progress = f.frm->findChild<QProgressDialog*>();
                // A failure here leaves only the lambda; the test function itself runs on with the
                // failure recorded.
                QVERIFY(progress && progress->isVisible());
                progress->cancel();
            } else if (meanwhile == Meanwhile::Shorten) {
                // The new end, 262144, lies behind the 524288 or more bytes already sent, so the
                // file has nothing left to give at the current position.
                QVERIFY(QFile::resize(path, kFileSize / 4));
            } else if (meanwhile == Meanwhile::Remove) {
                // Removing takes away only the name; an open descriptor still reads the whole
                // content.
                QVERIFY(QFile::remove(path));
            }
        });
        halfway.start(1);
        f.frm->SendFileClick();
        // sentThen stays 0 if no timer tick saw the half, and then the row's action never
        // happened.
        QVERIFY2(sentThen > 0, "the send ended before its half");
        const auto sent = static_cast<qsizetype>(f.frm->session().state().sent);

        switch (meanwhile) {
        case Meanwhile::Nothing:
        case Meanwhile::Remove:
            QCOMPARE(sent, kFileSize);
            QVERIFY(f.prompts->boxes.isEmpty());
            break;
        case Meanwhile::Cancel:
            // Nothing after the piece that the cancel followed.
            QCOMPARE(std::uint64_t(sent), sentThen);
            QVERIFY(f.prompts->boxes.isEmpty());
            break;
        case Meanwhile::Shorten:
            // A range, as bytes read before the file was shortened may still go out after sentThen
            // was noted.
            QVERIFY(sent >= qsizetype(sentThen) && sent < kFileSize);
            QCOMPARE(f.prompts->texts(),
                     QStringList{QStringLiteral("%1 became shorter while it was sent: %2 of its "
                                                "%3 bytes were sent.")
                                     .arg(path)
                                     .arg(sent)
                                     .arg(kFileSize)});
            break;
        }
        // Waits for at least the count, so that surplus bytes end the wait and fail the exact
        // comparison below.
        QTRY_VERIFY_WITH_TIMEOUT(line.size() >= sent, kSendTimeoutMs);
        QCOMPARE(line.size(), sent);
        QVERIFY(line.received() == bytes.left(sent));
        // The sent views show what the device acknowledged.
        QTRY_COMPARE(f.view(QStringLiteral("SendHMem"))->store().end(), std::int64_t(sent));
        QVERIFY(!f.frm->findChild<QProgressDialog*>() ||
                !f.frm->findChild<QProgressDialog*>()->isVisible());
        QVERIFY(f.frm->isWorking());
    }

    // Only a regular file is sent: a FIFO would hold the window until something wrote to it.
    void notARegularFile() {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("fifo"));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        WindowFixture f({}, {400ms, 400ms}, [&](MainSeams& seams) {
            seams.chooseFile = [&path](QWidget*, FileChoice) { return path; };
        });
        f.clickConnect();
        f.frm->SendFileClick();
        QCOMPARE(
            f.prompts->texts(),
            QStringList{QStringLiteral("%1 cannot be sent: it is not a regular file.").arg(path)});
        QVERIFY(f.dataFrames().empty());
    }
};

QTEST_MAIN(tst_FileSend)
#include "tst_filesend.moc"
