/*
 * Drives the serial port class against a pseudo-terminal, so each end of the line can be checked
 * without hardware. A test opens the port on the slave side, then writes or reads at the master
 * side through the pty helper and compares bytes, results and error texts. Open, read and
 * queue-count failures arrive as exceptions whose text is compared, while writes report through a
 * result value. Tests build their own pty and port, so no state passes from one to another, and
 * those that block or race use threads with bounded waits.
 */
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <vector>

#include <termios.h>

#include "platform/SerialPort.h"
#include "tests/support/OddTargets.h"
#include "tests/support/PtyPair.h"
#include "tests/support/TestBytes.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;
using keldora::test::kPtyWait;
using keldora::test::PtyPair;

// Lets the enum travel as a QTest data column. The macro has to stand at global scope, outside any
// namespace, with the type's full name.
Q_DECLARE_METATYPE(keldora::Parity)
Q_DECLARE_METATYPE(keldora::WriteResult)

namespace {

// Upper limit for the QTRY checks, which go on as soon as their condition holds.
constexpr int kWaitMs = 5000;
constexpr LineSettings k115200N81{};

// Reads until the port's input queue is empty, in reads of at most `chunk` bytes.
QByteArray drain(SerialPort& port, std::size_t chunk) {
    // Reading stops at the first empty read, so a caller first waits until bytesWaiting shows the
    // full amount; bytes still on their way would be missed.
    QByteArray all;
    std::vector<std::uint8_t> buffer(chunk);
    for (;;) {
        const std::size_t got = port.read(buffer);
        // This check comes before the append, which would otherwise copy from beyond the buffer.
        // The returned text then makes the caller's comparison fail.
        if (got > chunk)
            return QByteArrayLiteral("read past the buffer");
        if (got == 0)
            return all;
        all.append(reinterpret_cast<const char*>(buffer.data()), static_cast<qsizetype>(got));
    }
}

// The message of the SerialPortError that `call` throws, or a note that it threw none.
QString errorFrom(const std::function<void()>& call) {
    // Another exception type passes through and fails the test, so the returned text comes from
    // the port's own error class or is the note.
    try {
        call();
    } catch (const SerialPortError& error) {
        return QString::fromLocal8Bit(error.what());
    }
    return QStringLiteral("(no error)");
}

// The wording of system errors can differ between systems and locales, so the expected text is
// built at run time rather than spelled out in the tests.
QString systemMessage(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

class tst_SerialPort : public QObject {
    Q_OBJECT

private slots:
    // The rows fix the default formula as one second plus 100 ms per byte: 250 bytes give 1000 +
    // 250 * 100 = 26000 ms. An empty write still gets the one-second base.
    void writeTimeoutFigures_data() {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("milliseconds");
        QTest::addRow("nothing to write") << 0 << 1000;
        QTest::addRow("one byte") << 1 << 1100;
        QTest::addRow("a full return-channel chunk") << 250 << 26000;
    }
    void writeTimeoutFigures() {
        QFETCH(int, bytes);
        QFETCH(int, milliseconds);
        QCOMPARE(SerialPort::writeTimeout(static_cast<std::size_t>(bytes)).count(), milliseconds);
    }

    void roundTrip_data() {
        QTest::addColumn<QByteArray>("payload");
        QByteArray everyValue;
        // This makes 1024 bytes, so draining by 255 takes four full reads and one of 4 bytes,
        // which covers both a full and a partly filled buffer.
        for (int round = 0; round < 4; ++round)
            for (int value = 0; value < 256; ++value)
                everyValue.append(static_cast<char>(value));
        QTest::addRow("every byte value, four times") << everyValue;
        // With parity marking on, a terminal doubles a received 0xFF, so runs of it show whether
        // input passes unchanged. The explicit sizes keep the NULs from ending the array.
        QTest::addRow("runs of NUL and 0xFF") << QByteArray(100, '\0') + QByteArray(100, '\xff') +
                                                     QByteArray(3, '\0') + QByteArray(1, '\xff');
        // A terminal in its usual mode would act on such bytes or translate them instead of
        // passing them on. The literal's full length is kept, embedded zeros included.
        QTest::addRow("flow control, signal and line-end characters")
            << QByteArrayLiteral("\x11\x13\x03\x04\x1a\x1c\x7f\r\n\r\x00\xff\xff\x00");
        QTest::addRow("a single NUL") << QByteArray(1, '\0');
    }
    void roundTrip() {
        QFETCH(QByteArray, payload);
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), k115200N81);
        QVERIFY(port.isOpen());

        QCOMPARE(port.write(asBytes(payload)), WriteResult::Written);
        QCOMPARE(pty.readExactly(payload.size()), payload);

        QVERIFY(pty.writeAll(payload));
        // Bytes written at the master may reach the slave's queue a little later, so the test
        // polls for the exact count before it drains.
        QTRY_COMPARE_WITH_TIMEOUT(port.bytesWaiting(), static_cast<std::size_t>(payload.size()),
                                  kWaitMs);
        // The poll reads at most 255 bytes at a time.
        QCOMPARE(drain(port, 255), payload);
        QCOMPARE(port.bytesWaiting(), std::size_t{0});
        // Reading an empty queue returns zero at once instead of blocking, which is what lets
        // drain end.
        std::array<std::uint8_t, 16> buffer{};
        QCOMPARE(port.read(buffer), std::size_t{0});
    }

    void appliesLineSettings_data() {
        QTest::addColumn<quint32>("baudRate");
        QTest::addColumn<int>("dataBits");
        QTest::addColumn<int>("stopBits");
        QTest::addColumn<keldora::Parity>("parity");
        QTest::addRow("115200 8N1") << 115200u << 8 << 1 << Parity::None;
        QTest::addRow("9600 7E2") << 9600u << 7 << 2 << Parity::Even;
        QTest::addRow("110 5O1") << 110u << 5 << 1 << Parity::Odd;
        QTest::addRow("non-standard 14400 8N1") << 14400u << 8 << 1 << Parity::None;
        QTest::addRow("non-standard 56000 6O2") << 56000u << 6 << 2 << Parity::Odd;
        QTest::addRow("non-standard 128000 8E1") << 128000u << 8 << 1 << Parity::Even;
        QTest::addRow("non-standard 256000 8N2") << 256000u << 8 << 2 << Parity::None;
    }
    void appliesLineSettings() {
        QFETCH(quint32, baudRate);
        QFETCH(int, dataBits);
        QFETCH(int, stopBits);
        QFETCH(keldora::Parity, parity);
        PtyPair pty;
        SerialPort port;
        // The pty driver forces 8 data bits without parity, so the open must accept that.
        port.open(pty.slavePath(), LineSettings{baudRate, dataBits, stopBits, parity});

        // The rate must match exactly, also for the non-standard rows, so rounding to a
        // neighbouring standard rate would fail here.
        QCOMPARE(pty.slaveBaudRate(), baudRate);
        const termios tio = pty.slaveTermios();
        // CSTOPB set means two stop bits, clear means one. Data bits and parity are left unchecked
        // because the pty overrides them.
        QCOMPARE((tio.c_cflag & CSTOPB) != 0, stopBits == 2);
        // CLOCAL makes the terminal ignore the modem control lines, and CREAD enables the
        // receiver.
        QVERIFY(tio.c_cflag & CLOCAL);
        QVERIFY(tio.c_cflag & CREAD);
        QCOMPARE(tio.c_cflag & CRTSCTS, tcflag_t{0});
        // Each of these flags would alter or swallow received data: ISTRIP clears the top bit, for
        // instance, and ICRNL turns a carriage return into a line feed.
        QCOMPARE(tio.c_iflag & (IXON | IXOFF | INPCK | PARMRK | ISTRIP | ICRNL), tcflag_t{0});
        // Canonical mode would hold input back until a line ends, and echo would send received
        // bytes back to the other side.
        QCOMPARE(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), tcflag_t{0});
        QCOMPARE(tio.c_oflag & OPOST, tcflag_t{0});
    }

    void openFails_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("error");
        QTest::addRow("device that does not exist")
            << QStringLiteral("%1/ttyGone") << static_cast<int>(ENOENT);
        // The null device exists and can be opened, so this row gets past the lookup and fails on
        // the terminal check.
        QTest::addRow("file that is not a terminal")
            << QStringLiteral("/dev/null") << static_cast<int>(ENOTTY);
    }
    void openFails() {
        QFETCH(QString, path);
        QFETCH(int, error);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The temporary folder's name is known only once the test runs, so the row carries a
        // placeholder that is filled in here.
        if (path.contains(QLatin1String("%1")))
            path = path.arg(dir.path());

        SerialPort port;
        const QString message = errorFrom([&] { port.open(path.toStdString(), k115200N81); });
        QVERIFY2(message.startsWith(path), qPrintable(message));
        QVERIFY2(message.endsWith(systemMessage(error)), qPrintable(message));
        QVERIFY(!port.isOpen());
        // After a failed open the port counts as closed, so a write is skipped and does not count
        // as failed.
        QCOMPARE(port.write(asBytes(QByteArrayLiteral("x"))), WriteResult::Skipped);
    }

    // Only a character device, or a link to one, is opened; anything else at the port's path
    // is refused before anything there is opened, so a FIFO releases no writer waiting for it.
    void openOnlyCharacterDevices_data() {
        QTest::addColumn<OddTarget>("odd");
        QTest::addColumn<QString>("message"); // after "path: "
        QTest::addRow("nothing") << OddTarget::Nothing << systemMessage(ENOENT);
        QTest::addRow("regular file")
            << OddTarget::OwnFile << QStringLiteral("a regular file, not a serial port");
        QTest::addRow("folder") << OddTarget::Folder
                                << QStringLiteral("a folder, not a serial port");
        QTest::addRow("FIFO") << OddTarget::Fifo << QStringLiteral("a FIFO, not a serial port");
        QTest::addRow("socket") << OddTarget::Socket
                                << QStringLiteral("a socket, not a serial port");
        QTest::addRow("link to a FIFO")
            << OddTarget::LinkToFifo << QStringLiteral("a FIFO, not a serial port");
        QTest::addRow("link to a folder")
            << OddTarget::LinkToFolder << QStringLiteral("a folder, not a serial port");
        QTest::addRow("dangling link") << OddTarget::DanglingLink << systemMessage(ENOENT);
        // A character device that is no terminal is opened, and then refused as one.
        QTest::addRow("null device") << OddTarget::NullDevice << systemMessage(ENOTTY);
    }
    void openOnlyCharacterDevices() {
        QFETCH(OddTarget, odd);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("outside")));
        const QString path = dir.filePath(QStringLiteral("ttyOdd"));
        // A false return means the target could not be placed, so the row is skipped rather than
        // failed.
        if (!placeOddTarget(odd, path, dir.filePath(QStringLiteral("outside"))))
            QSKIP("only root can make a device node here");
        // The state is recorded after the target is placed and before the open, so a difference at
        // the end can be put down to the open.
        const QString before = fileState(path);
        OpenWatch watch(path);
        // QFileInfo::exists follows links, so the watch is expected to be idle for the missing
        // path and for the dangling link.
        QCOMPARE(watch.isWatching(), QFileInfo::exists(path));

        SerialPort port;
        const QString error = errorFrom([&] { port.open(path.toStdString(), k115200N81); });
        QCOMPARE(error, path + QStringLiteral(": ") + message);
        QVERIFY(!port.isOpen());
        // The null device is the one row where an open is expected to be seen; the other rows must
        // be refused from the file type alone.
        QCOMPARE(watch.opened(), odd == OddTarget::NullDevice);
        QCOMPARE(fileState(path), before);
    }

    // socat's link= names the pseudo-terminal that a program opens.
    void opensThroughALinkToATerminal() {
        PtyPair pty;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString link = dir.filePath(QStringLiteral("ttyV0"));
        QVERIFY(makeLink(pty.slaveName(), link));
        SerialPort port;
        // QFile::encodeName gives the path in the bytes the file system uses, which is the form
        // the port takes.
        port.open(QFile::encodeName(link).toStdString(), k115200N81);
        QVERIFY(port.isOpen());
        QCOMPARE(port.write(asBytes(QByteArrayLiteral("linked"))), WriteResult::Written);
        QCOMPARE(pty.readExactly(6), QByteArrayLiteral("linked"));
    }

    // The second open must fail as busy while the first port holds the terminal. The same object
    // then opens it once the holder closes, so a refused open leaves it usable.
    void openIsExclusive() {
        PtyPair pty;
        SerialPort first;
        first.open(pty.slavePath(), k115200N81);

        SerialPort second;
        const QString message = errorFrom([&] { second.open(pty.slavePath(), k115200N81); });
        QVERIFY2(message.endsWith(systemMessage(EBUSY)), qPrintable(message));
        QVERIFY(!second.isOpen());

        // The refused open leaves the holder undisturbed.
        QCOMPARE(first.write(asBytes(QByteArrayLiteral("still mine"))), WriteResult::Written);
        QCOMPARE(pty.readExactly(10), QByteArrayLiteral("still mine"));

        first.close();
        second.open(pty.slavePath(), k115200N81);
        QVERIFY(second.isOpen());
    }

    void hangUpIsReported_data() {
        QTest::addColumn<bool>("byRead");
        QTest::addRow("counting the bytes waiting") << false;
        QTest::addRow("reading") << true;
    }
    void hangUpIsReported() {
        QFETCH(bool, byRead);
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), k115200N81);
        // Closing the master hangs up the slave, much as when a real device is unplugged.
        pty.closeMaster();

        const QString message = errorFrom([&] {
            std::array<std::uint8_t, 255> buffer{};
            if (byRead)
                port.read(buffer);
            else
                port.bytesWaiting();
        });
        QCOMPARE(message, systemMessage(EIO));
        // The error does not close the port. It stays open until close is called, which is why the
        // write below reports Failed and not Skipped.
        QVERIFY(port.isOpen());
        QCOMPARE(port.write(asBytes(QByteArrayLiteral("x"))), WriteResult::Failed);
        port.close();
        QVERIFY(!port.isOpen());
    }

    void closeAbortsWrites_data() {
        QTest::addColumn<int>("writers");
        QTest::addRow("one writer") << 1;
        QTest::addRow("four writers taking turns") << 4;
    }
    void closeAbortsWrites() {
        QFETCH(int, writers);
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), k115200N81);

        // More than the pty can buffer, so every write blocks until the close.
        const QByteArray tooMuch(256 * 1024, 'w');
        std::vector<std::future<WriteResult>> writes;
        // Declared after the futures, so it is destroyed before them. When a check returns early,
        // the port closes first and releases the blocked writers; otherwise the futures'
        // destructors would wait for threads that cannot finish.
        const auto closeFirst = qScopeGuard([&] { port.close(); });
        for (int i = 0; i < writers; ++i)
            writes.push_back(
                std::async(std::launch::async, [&] { return port.write(asBytes(tooMuch)); }));
        // One byte arriving proves that a write is under way, which the later demand for at least
        // one failed write relies on.
        QVERIFY(!pty.readExactly(1).isEmpty());

        // A write in flight does not hold up reading.
        QVERIFY(pty.writeAll(QByteArrayLiteral("ping")));
        QTRY_COMPARE_WITH_TIMEOUT(port.bytesWaiting(), std::size_t{4}, kWaitMs);
        QCOMPARE(drain(port, 255), QByteArrayLiteral("ping"));

        port.close();
        QVERIFY(!port.isOpen());
        // The write in progress at the close reports Failed, while one still waiting its turn may
        // report Skipped, so the exact split is left open.
        int failed = 0;
        for (auto& write : writes) {
            QCOMPARE(write.wait_for(kPtyWait), std::future_status::ready);
            const WriteResult result = write.get();
            QVERIFY2(result == WriteResult::Failed || result == WriteResult::Skipped,
                     qPrintable(QString::number(static_cast<int>(result))));
            failed += result == WriteResult::Failed ? 1 : 0;
        }
        QVERIFY(failed >= 1);
        QCOMPARE(port.write(asBytes(QByteArrayLiteral("late"))), WriteResult::Skipped);
    }

    void writeTimesOut_data() {
        QTest::addColumn<int>("bytes");
        QTest::addRow("one byte") << 1;
        QTest::addRow("forty bytes") << 40;
    }
    void writeTimesOut() {
        QFETCH(int, bytes);
        const WriteTimeouts timeouts{10ms, 200ms};
        PtyPair pty;
        SerialPort port(timeouts);
        port.open(pty.slavePath(), k115200N81);
        // With output stopped, the write cannot complete and has to run into its time limit.
        pty.stopSlaveOutput();

        const auto start = std::chrono::steady_clock::now();
        const WriteResult result = port.write(asBytes(QByteArray(bytes, 'x')));
        const auto waited = std::chrono::steady_clock::now() - start;
        QCOMPARE(result, WriteResult::TimedOut);
        // The limit is computed from the same short timeouts the port was given. There is no upper
        // bound, since a busy machine may wake the thread late.
        QVERIFY(waited >= SerialPort::writeTimeout(static_cast<std::size_t>(bytes), timeouts));

        // A time-out is not a failure: the port goes on working.
        pty.resumeSlaveOutput();
        QVERIFY(port.isOpen());
        QCOMPARE(port.write(asBytes(QByteArrayLiteral("ok"))), WriteResult::Written);
        // The first two bytes to arrive must be the new ones, so nothing of the timed-out write
        // may come out ahead of them.
        QCOMPARE(pty.readExactly(2), QByteArrayLiteral("ok"));
    }

    void concurrentWritesStayWhole() {
        constexpr int kWriters = 4;
        constexpr int kWritesEach = 20;
        constexpr qsizetype kChunk = 200;
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), k115200N81);

        std::vector<std::future<bool>> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.push_back(std::async(std::launch::async, [&port, w] {
                const QByteArray chunk(kChunk, static_cast<char>('a' + w));
                bool allWritten = true;
                // The loop goes on after a failed write, because &= does not short-circuit, and
                // one failure is enough to turn the result false.
                for (int i = 0; i < kWritesEach; ++i)
                    allWritten &= port.write(asBytes(chunk)) == WriteResult::Written;
                return allWritten;
            }));
        }
        // Reading starts while the writers run, before their results are collected, so that
        // writers blocked on a full pty can go on. The total is 4 * 20 * 200 = 16000 bytes.
        const QByteArray received = pty.readExactly(kWriters * kWritesEach * kChunk);
        for (auto& writer : writers)
            QVERIFY(writer.get());

        QCOMPARE(received.size(), kWriters * kWritesEach * kChunk);
        // If writes stay whole, every 200-byte block starting at a multiple of 200 holds a single
        // letter. The order of the writers does not matter, but a write split by another mixes
        // letters in some block.
        for (qsizetype at = 0; at < received.size(); at += kChunk) {
            const QByteArray piece = received.mid(at, kChunk);
            QVERIFY2(piece == QByteArray(kChunk, piece.front()),
                     qPrintable(QStringLiteral("mixed bytes at %1").arg(at)));
        }
    }

    // Walks one object through never opened, open, closed twice and open again. The last open
    // would be refused as busy if the first close had kept its hold on the terminal.
    void closeIsSafeTwiceAndReleasesThePort() {
        PtyPair pty;
        SerialPort port;
        QCOMPARE(port.write(asBytes(QByteArrayLiteral("x"))), WriteResult::Skipped);
        port.open(pty.slavePath(), k115200N81);
        port.close();
        QVERIFY(!port.isOpen());
        port.close();
        QVERIFY(!port.isOpen());
        QCOMPARE(port.write(asBytes(QByteArrayLiteral("x"))), WriteResult::Skipped);

        port.open(pty.slavePath(), k115200N81);
        QCOMPARE(port.write(asBytes(QByteArrayLiteral("again"))), WriteResult::Written);
        QCOMPARE(pty.readExactly(5), QByteArrayLiteral("again"));
    }
};

// Runs with a core application and no GUI, so the test needs no display.
QTEST_GUILESS_MAIN(tst_SerialPort)
#include "tst_serialport.moc"
