// Keldora's own serial port: a real pseudo-terminal, a real link, and the test as the program
// that opens the link.
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "ports/VirtualPort.h"
#include "tests/support/FileStates.h"
#include "tests/support/LocalEnds.h"
#include "tests/support/OddTargets.h"
#include "tests/support/PtyBaudRate.h"
#include "tests/support/PtyPair.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/TestBytes.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Every byte value, `rounds` times over.
QByteArray everyByte(int rounds, int seed) {
    QByteArray bytes;
    for (int round = 0; round < rounds; ++round)
        for (int value = 0; value < 256; ++value)
            bytes.append(static_cast<char>((value * 7 + round + seed) & 0xFF));
    return bytes;
}

// Reads `count` bytes from the port's master side, waiting on its descriptor.
QByteArray readPort(LocalPort& port, qsizetype count, std::chrono::milliseconds timeout = 10s) {
    QByteArray received;
    QDeadlineTimer deadline(timeout);
    std::uint8_t buffer[4096];
    while (received.size() < count && !deadline.hasExpired()) {
        const std::size_t got = port.read(buffer);
        if (got > 0) {
            received.append(reinterpret_cast<const char*>(buffer), static_cast<qsizetype>(got));
            continue;
        }
        pollfd ready{static_cast<int>(port.nativeHandle()), POLLIN, 0};
        ::poll(&ready, 1, 50);
    }
    return received;
}

// Writes every byte into the program's end of the link, waiting while the pseudo-terminal is
// full; bytes that arrive meanwhile on the port are read and returned.
QByteArray writeWhileReading(int programFd, const QByteArray& bytes, LocalPort& port) {
    QByteArray received;
    qsizetype written = 0;
    QDeadlineTimer deadline(30000);
    std::uint8_t buffer[4096];
    while (written < bytes.size() && !deadline.hasExpired()) {
        const ssize_t put = ::write(programFd, bytes.constData() + written,
                                    static_cast<std::size_t>(bytes.size() - written));
        if (put > 0)
            written += put;
        const std::size_t got = port.read(buffer);
        received.append(reinterpret_cast<const char*>(buffer), static_cast<qsizetype>(got));
        if (put <= 0 && got == 0) {
            pollfd ready[2]{{programFd, POLLOUT, 0},
                            {static_cast<int>(port.nativeHandle()), POLLIN, 0}};
            ::poll(ready, 2, 50);
        }
    }
    return received + readPort(port, bytes.size() - received.size());
}

tcflag_t programFlags(int fd) {
    termios tio{};
    ::tcgetattr(fd, &tio);
    return tio.c_cflag;
}

// The frames other than Data that the device received, in order.
std::vector<std::vector<std::uint8_t>> commandFrames(const SessionFixture& f) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::vector<std::uint8_t>& frame : f.device.frames())
        if (frame.front() != 0x03)
            frames.push_back(std::move(frame));
    return frames;
}

// Where a pseudo-terminal's user side never is: a link there is a dead one.
const QString kGonePseudoTerminal = QStringLiteral("/dev/pts/999999");

// What stands where the link is to go, besides the odd targets of other tests' tables.
enum class PtyLink {
    None,
    DeadOfOurs, // a Keldora that ended without removing it left it
    ToLive,     // to a pseudo-terminal that this test holds, which runs no Keldora
    OthersDead, // another user's, to a pseudo-terminal that is gone
};

} // namespace

Q_DECLARE_METATYPE(PtyLink)
Q_DECLARE_METATYPE(keldora::LineSettings)

class tst_VirtualPort : public QObject {
    Q_OBJECT

    // A folder of each test's own, for the link and what stands in its place.
    std::unique_ptr<QTemporaryDir> folder;
    QString link;

    std::unique_ptr<LocalPort> open(const LineSettings& line = {}) {
        return openVirtualPort(QFile::encodeName(link).toStdString(), line);
    }

private slots:
    void init() {
        folder = std::make_unique<QTemporaryDir>();
        QVERIFY(folder->isValid());
        link = folder->filePath(QStringLiteral("ttyK"));
    }

    // The link is made only where nothing stands, or in place of a leftover link that a Keldora
    // left behind; anything else stays as it was and the open names it.
    void linkPlaces_data() {
        QTest::addColumn<OddTarget>("odd");
        QTest::addColumn<PtyLink>("ptyLink"); // in place of `odd`, which is then Nothing
        QTest::addColumn<QString>("refusal"); // empty where the link is made
        const auto row = [](const char* name, OddTarget odd, PtyLink ptyLink, const char* refusal) {
            QTest::addRow("%s", name) << odd << ptyLink << QString::fromLatin1(refusal);
        };
        row("nothing there: made", OddTarget::Nothing, PtyLink::None, "");
        row("a dead link of ours: replaced", OddTarget::Nothing, PtyLink::DeadOfOurs, "");
        row("a regular file", OddTarget::OwnFile, PtyLink::None, "a regular file is there");
        row("a folder", OddTarget::Folder, PtyLink::None, "a folder is there");
        row("a FIFO", OddTarget::Fifo, PtyLink::None, "a FIFO is there");
        row("a socket", OddTarget::Socket, PtyLink::None, "a socket is there");
        row("a device", OddTarget::NullDevice, PtyLink::None, "a device is there");
        row("a link to a file of ours", OddTarget::LinkToOwnFile, PtyLink::None,
            "is there, not one that Keldora made");
        row("a dead link to a file", OddTarget::DanglingLink, PtyLink::None,
            "is there, not one that Keldora made");
        row("another user's link", OddTarget::OthersLinkToOwnFile, PtyLink::None,
            "another user's link is there");
        // One that a running Keldora holds stays: tst_headless.
        row("a link of ours to a pseudo-terminal that no Keldora holds (its number given to a "
            "terminal since): replaced",
            OddTarget::Nothing, PtyLink::ToLive, "");
        row("another user's dead link to a pseudo-terminal", OddTarget::Nothing,
            PtyLink::OthersDead, "another user's link is there");
    }
    void linkPlaces() {
        QFETCH(OddTarget, odd);
        QFETCH(PtyLink, ptyLink);
        QFETCH(QString, refusal);
        const QString outside = folder->filePath(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(outside));
        if (!canPlace(odd) || (ptyLink == PtyLink::OthersDead && ::geteuid() != 0))
            QSKIP("only root can make this");
        QVERIFY(placeOddTarget(odd, link, outside));
        PtyPair live;
        if (ptyLink != PtyLink::None)
            QVERIFY(makeLink(ptyLink == PtyLink::ToLive ? live.slaveName() : kGonePseudoTerminal,
                             link));
        if (ptyLink == PtyLink::OthersDead)
            QCOMPARE(::lchown(QFile::encodeName(link).constData(), kOtherUser, kOtherUser), 0);
        const QStringList before = folderState(folder->path());

        std::unique_ptr<LocalPort> port;
        QString error;
        try {
            port = open();
        } catch (const SerialPortError& failure) {
            error = QString::fromLocal8Bit(failure.what());
        }
        if (!refusal.isEmpty()) {
            QVERIFY2(error.startsWith(link + QStringLiteral(": ")), qPrintable(error));
            QVERIFY2(error.contains(refusal), qPrintable(error));
            QCOMPARE(folderState(folder->path()), before);
            return;
        }
        QVERIFY2(port && error.isEmpty(), qPrintable(error));
        QVERIFY(port->isOpen());
        const QString target = QFile::symLinkTarget(link);
        QVERIFY2(target.startsWith(QStringLiteral("/dev/pts/")) && target != kGonePseudoTerminal &&
                     target != live.slaveName(),
                 qPrintable(target));
        // The user side is this user's alone.
        struct stat side {};
        QCOMPARE(::stat(QFile::encodeName(link).constData(), &side), 0);
        QVERIFY(S_ISCHR(side.st_mode));
        QCOMPARE(side.st_uid, ::geteuid());
        QCOMPARE(side.st_mode & 0777, mode_t{0600});
        port->close();
        QCOMPARE(fileState(link), QStringLiteral("missing"));
    }

    // The link's folder must be one where nobody else can replace the link.
    void folderRule_data() {
        QTest::addColumn<QString>("folderMode"); // chmod of a folder of the test's, or a path
        QTest::addColumn<bool>("othersFolder");
        QTest::addColumn<QString>("refusal");
        QTest::addRow("own folder, 0700") << u"0700"_s << false << QString();
        QTest::addRow("own folder that the group may write, 0770")
            << u"0770"_s << false << QString();
        QTest::addRow("own folder that everyone may write, 0777")
            << u"0777"_s << false << u"everyone may write to the folder"_s;
        QTest::addRow("own sticky folder, 1777") << u"1777"_s << false << QString();
        QTest::addRow("another user's folder, 0755")
            << u"0755"_s << true << u"is another user's and not sticky"_s;
        QTest::addRow("another user's sticky folder, 1777 (as /tmp is)")
            << u"1777"_s << true << QString();
        QTest::addRow("no folder") << QString() << false << u"No such file or directory"_s;
    }
    void folderRule() {
        QFETCH(QString, folderMode);
        QFETCH(bool, othersFolder);
        QFETCH(QString, refusal);
        const QString links = folder->filePath(QStringLiteral("links"));
        link = links + QStringLiteral("/ttyK");
        if (othersFolder && ::geteuid() != 0) {
            // Root's folders stand for another user's: / is not sticky, /tmp is.
            link = (folderMode == u"1777"_s ? u"/tmp/keldora-tst-virtualport-%1"_s
                                            : u"/keldora-tst-virtualport-%1"_s)
                       .arg(QCoreApplication::applicationPid());
        } else if (!folderMode.isEmpty()) {
            QVERIFY(QDir().mkpath(links));
            const QByteArray local = QFile::encodeName(links);
            QCOMPARE(::chmod(local.constData(), static_cast<mode_t>(folderMode.toUInt(nullptr, 8))),
                     0);
            if (othersFolder)
                QCOMPARE(::chown(local.constData(), kOtherUser, kOtherUser), 0);
        }
        QString error;
        try {
            open()->close();
        } catch (const SerialPortError& failure) {
            error = QString::fromLocal8Bit(failure.what());
        }
        if (refusal.isEmpty())
            QVERIFY2(error.isEmpty(), qPrintable(error));
        else
            QVERIFY2(error.startsWith(link + QStringLiteral(": ")) && error.contains(refusal),
                     qPrintable(error));
        QCOMPARE(fileState(link), QStringLiteral("missing"));
    }

    // Closing removes the link that the port made, and only that: something that took its
    // place meanwhile stays. A second close does nothing.
    void closeRemovesItsOwnLinkOnly() {
        auto port = open();
        UniqueFd program = openRaw(link);
        QVERIFY(program);
        port->close();
        QCOMPARE(fileState(link), QStringLiteral("missing"));
        port->close();

        port = open();
        QVERIFY(QFile::remove(link));
        QVERIFY(writeOddFile(link));
        const QString replaced = fileState(link);
        port->close();
        QCOMPARE(fileState(link), replaced);
    }

    // Every byte value both ways, in bursts, while the program on the link closes and opens it
    // again between them: Keldora's side never sees a hang-up.
    void bytesBothWaysWhileTheProgramComesAndGoes() {
        auto port = open();
        for (int burst = 0; burst < 4; ++burst) {
            UniqueFd program = openRaw(link);
            QVERIFY(program);
            const QByteArray out = everyByte(64, burst);
            QCOMPARE(writeWhileReading(program.get(), out, *port), out);

            // As the return channel does: a worker writes while the program reads.
            const QByteArray back = everyByte(64, burst + 100);
            WriteResult written = WriteResult::Skipped;
            std::jthread writer([&] { written = port->write(asBytes(back)); });
            QCOMPARE(readFrom(program.get(), back.size()), back);
            writer.join();
            QCOMPARE(written, WriteResult::Written);
            program.reset();
            QCOMPARE(port->bytesWaiting(), std::size_t{0});
            QVERIFY(port->isOpen());
        }
    }

    // Bytes written while nobody has the link open wait in the pseudo-terminal up to its
    // buffer; beyond it a write times out as on a port nobody reads. The program that opens
    // the link later gets the ones that waited, in order.
    void returnedBytesWaitWhileNobodyHasTheLinkOpen() {
        auto port = open();
        QByteArray waiting;
        WriteResult result = WriteResult::Written;
        for (int i = 0; i < 1 << 20 && result == WriteResult::Written; ++i) {
            const auto byte = static_cast<std::uint8_t>(i * 31);
            result = port->write(std::span(&byte, 1));
            if (result == WriteResult::Written)
                waiting.append(static_cast<char>(byte));
        }
        QCOMPARE(result, WriteResult::TimedOut);
        QVERIFY2(waiting.size() >= 4096, qPrintable(QString::number(waiting.size())));

        UniqueFd program = openRaw(link);
        QVERIFY(program);
        QCOMPARE(readFrom(program.get(), waiting.size()), waiting);
        const std::uint8_t more[] = {1, 2, 3};
        QCOMPARE(port->write(more), WriteResult::Written);
        QCOMPARE(readFrom(program.get(), 3), QByteArray("\x01\x02\x03", 3));
    }

    // What the program on the link sets becomes a request for the device's line. A
    // pseudo-terminal keeps the rate and the stop bits it is given and always runs 8 data bits
    // without parity, so data bits and parity stay those of Connect. Settings the device has
    // no frame for are set back on the pseudo-terminal and told once.
    void lineRequests_data() {
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<uint>("set");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<LineSettings>("request");
        QTest::addColumn<QString>("refusal");
        const LineSettings connected{115200, 7, 1, Parity::Even};
        const auto with = [&](std::uint32_t rate, int stop) {
            return LineSettings{rate, connected.dataBits, stop, connected.parity};
        };
        QTest::addRow("9600") << 9600U << 0U << true << with(9600, 1) << QString();
        QTest::addRow("9600 7E1: data bits and parity never reach a pseudo-terminal")
            << 9600U << uint(CS7 | PARENB) << true << with(9600, 1) << QString();
        QTest::addRow("57600 with 2 stop bits")
            << 57600U << uint(CSTOPB) << true << with(57600, 2) << QString();
        QTest::addRow("5 data bits with 2 stop bits, a UART's 1.5: the pty hides the 5")
            << 57600U << uint(CS5 | CSTOPB) << true << with(57600, 2) << QString();
        QTest::addRow("250000, a rate without a Bxxx name")
            << 250000U << 0U << true << with(250000, 1) << QString();
        QTest::addRow("the line in force: nothing asked")
            << 115200U << 0U << false << LineSettings{} << QString();
        QTest::addRow("mark parity: set back")
            << 9600U << uint(PARENB | PARODD | CMSPAR) << false << LineSettings{}
            << u"asked for mark or space parity, which the device has no setting for"_s;
        QTest::addRow("hardware flow control: set back")
            << 115200U << uint(CRTSCTS) << false << LineSettings{}
            << u"asked for hardware flow control, which the device has no setting for"_s;
        QTest::addRow("a baud rate of 0, a hang-up: set back")
            << 0U << 0U << false << LineSettings{}
            << u"asked for a baud rate of 0 (a hang-up), which the device has no setting for"_s;
    }
    void lineRequests() {
        QFETCH(quint32, rate);
        QFETCH(uint, set);
        QFETCH(bool, asked);
        QFETCH(LineSettings, request);
        QFETCH(QString, refusal);
        const LineSettings connected{115200, 7, 1, Parity::Even};
        auto port = open(connected);
        port->lineInForce(connected);
        UniqueFd program = openRaw(link);
        QVERIFY(program);
        QCOMPARE(port->takeLineRequest(), std::optional<LineSettings>());

        QVERIFY(setFarLine(program.get(), rate, set, CSIZE | PARENB | PARODD));
        const std::optional<LineSettings> taken = port->takeLineRequest();
        QCOMPARE(taken.has_value(), asked);
        if (asked)
            QCOMPARE(*taken, request);
        const std::optional<std::string> told = port->takeLineRefusal();
        QCOMPARE(told.has_value(), !refusal.isEmpty());
        if (told) {
            const QString text = QString::fromStdString(*told);
            QVERIFY2(text.startsWith(link + QStringLiteral(": ")) && text.contains(refusal),
                     qPrintable(text));
            // The program sees the line in force again.
            QCOMPARE(kernelBaudRate(program.get()), connected.baudRate);
            QCOMPARE(programFlags(program.get()) & (CMSPAR | CRTSCTS | CSTOPB), tcflag_t{0});
            // Asked again, it is set back again but told no more.
            QVERIFY(setFarLine(program.get(), rate, set, CSIZE | PARENB | PARODD));
            QCOMPARE(port->takeLineRequest(), std::optional<LineSettings>());
            QCOMPARE(port->takeLineRefusal(), std::optional<std::string>());
            QCOMPARE(kernelBaudRate(program.get()), connected.baudRate);
        }
        // Each request is taken once.
        QCOMPARE(port->takeLineRequest(), std::optional<LineSettings>());
    }

    // When the device does not take the line the program asked for, the pseudo-terminal gets
    // the line in force back, unless the program has asked for another one meanwhile.
    void lineRefusedByTheDevice() {
        auto port = open();
        port->lineInForce({});
        UniqueFd program = openRaw(link);
        QVERIFY(program);
        QVERIFY(setFarLine(program.get(), 9600, 0));
        QVERIFY(port->takeLineRequest());
        port->lineInForce({});
        QCOMPARE(kernelBaudRate(program.get()), std::uint32_t{115200});
        QCOMPARE(port->takeLineRequest(), std::optional<LineSettings>());

        QVERIFY(setFarLine(program.get(), 9600, 0));
        QVERIFY(port->takeLineRequest());
        QVERIFY(setFarLine(program.get(), 19200, 0));
        port->lineInForce({});
        QCOMPARE(kernelBaudRate(program.get()), std::uint32_t{19200});
        const std::optional<LineSettings> next = port->takeLineRequest();
        QVERIFY(next);
        QCOMPARE(next->baudRate, std::uint32_t{19200});
    }

    // Through the session: the program's line reaches the device as Stop, Configure and Start
    // without closing the port, a setting the device cannot carry is reported once, and
    // Disconnect removes the link.
    void sessionFollowsTheProgram() {
        SessionFixture f;
        const LineSettings connected{115200, 8, 1, Parity::None};
        QVERIFY(f.session->connectBridge(
            {LocalSide::Kind::VirtualPort, QFile::encodeName(link).toStdString()}, connected,
            f.device.host()));
        QCOMPARE(f.session->state().side.kind, LocalSide::Kind::VirtualPort);
        UniqueFd program = openRaw(link);
        QVERIFY(program);

        QVERIFY(setFarLine(program.get(), 9600, CS7 | PARENB, CSIZE));
        const std::vector<std::uint8_t> configure9600{0x01, 0x00, 0x00, 0x25,
                                                      0x80, 0x08, 0x01, 0x00};
        QTRY_COMPARE_WITH_TIMEOUT(f.lineChanges.size(), std::size_t{1}, 5000);
        QCOMPARE(f.lineChanges.back(), (LineSettings{9600, 8, 1, Parity::None}));
        const std::vector<std::vector<std::uint8_t>> commands{
            {0x01, 0x00, 0x01, 0xC2, 0x00, 0x08, 0x01, 0x00},
            {0x04},
            {0x02},
            configure9600,
            {0x04}};
        QCOMPARE(commandFrames(f), commands);
        QCOMPARE(f.session->state().line.baudRate, std::uint32_t{9600});

        // Bytes still flow both ways through the same pseudo-terminal.
        QVERIFY(::write(program.get(), "hello", 5) == 5);
        QTRY_COMPARE_WITH_TIMEOUT(f.sent, QByteArray("hello"), 5000);

        for (int i = 0; i < 2; ++i)
            QVERIFY(setFarLine(program.get(), 9600, CMSPAR | PARENB, CSIZE));
        QTRY_COMPARE_WITH_TIMEOUT(f.failures.size(), qsizetype{1}, 5000);
        QCOMPARE(f.failures.front(), SessionFailure::Line);
        QVERIFY2(f.failureTexts.front().startsWith(link) &&
                     f.failureTexts.front().contains(u"mark or space parity") &&
                     f.failureTexts.front().endsWith(u"; the line stays 9600 8N1"),
                 qPrintable(f.failureTexts.front()));
        QTRY_COMPARE_WITH_TIMEOUT(programFlags(program.get()) & CMSPAR, tcflag_t{0}, 5000);
        QCOMPARE(commandFrames(f), commands);

        QVERIFY(f.session->disconnectBridge());
        QCOMPARE(fileState(link), QStringLiteral("missing"));
        QCOMPARE(f.failures.size(), qsizetype{1});
    }

    // A Connect that the device does not acknowledge closes the port and removes its link.
    void sessionConnectFailsAtTheDevice() {
        SessionFixture f;
        f.device.setBehaviour(0x01, Behaviour::reply({0x00}));
        QVERIFY(!f.session->connectBridge(
            {LocalSide::Kind::VirtualPort, QFile::encodeName(link).toStdString()}, {},
            f.device.host()));
        QCOMPARE(f.failures, QList<SessionFailure>{SessionFailure::Device});
        QCOMPARE(fileState(link), QStringLiteral("missing"));
        QVERIFY(!f.session->state().portOpen);
    }

    // A link that cannot be made ends Connect before anything reaches the device, with a
    // message that names it.
    void sessionConnectRefusedByTheLink() {
        QVERIFY(writeOddFile(link));
        const QString before = fileState(link);
        SessionFixture f;
        QVERIFY(!f.session->connectBridge(
            {LocalSide::Kind::VirtualPort, QFile::encodeName(link).toStdString()}, {},
            f.device.host()));
        QCOMPARE(f.failures, QList<SessionFailure>{SessionFailure::PortOpen});
        QVERIFY2(f.failureTexts.front().startsWith(link + QStringLiteral(": a regular file")),
                 qPrintable(f.failureTexts.front()));
        QVERIFY(f.device.frames().empty());
        QCOMPARE(fileState(link), before);
    }

    // An exclusive flag (TIOCEXCL) that a program sets holds as long as that program has the
    // link open: meanwhile another open fails with EBUSY, as on a real port. Once the program
    // has ended, the next open works, picocom's too, though Keldora holds the user side open.
    void anExclusiveFlagEndsWithItsProgram() {
        auto port = open();
        // Root passes the flag (CAP_SYS_ADMIN): the programs run without that capability.
        const QStringList without = ::geteuid() == 0
                                        ? QStringList{u"setpriv"_s, u"--bounding-set=-sys_admin"_s}
                                        : QStringList{};
        const auto run = [&](QProcess& process, const QStringList& command) {
            const QStringList all = without + command;
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(all.front(), all.mid(1));
            return process.waitForStarted(10000);
        };
        const auto opens = [&] {
            QProcess opener;
            run(opener, {u"python3"_s, u"-c"_s,
                         u"import os, sys\n"
                         "try:\n"
                         "    os.close(os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY))\n"
                         "    print('opened')\n"
                         "except OSError as error:\n"
                         "    print(error.strerror)\n"_s,
                         link});
            opener.waitForFinished(30000);
            return QString::fromLocal8Bit(opener.readAll()).trimmed();
        };
        QProcess holder;
        QVERIFY(run(holder, {u"python3"_s, u"-c"_s,
                             u"import fcntl, os, sys, termios\n"
                             "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
                             "fcntl.ioctl(fd, termios.TIOCEXCL)\n"
                             "print('exclusive', flush=True)\n"
                             "sys.stdin.read()\n"_s,
                             link}));
        QByteArray held;
        QTRY_VERIFY2((held += holder.readAll()).contains("exclusive"), held.constData());
        // Keldora looks at every poll; the flag stays while its program has the link open.
        QVERIFY(!port->takeLineRequest().has_value());
        QCOMPARE(opens(), u"Device or resource busy"_s);
        QVERIFY(!port->takeLineRequest().has_value());
        QCOMPARE(opens(), u"Device or resource busy"_s);

        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(30000));
        QTRY_VERIFY((port->takeLineRequest(), opens() == u"opened"_s));
        QProcess picocom;
        picocom.setStandardInputFile(QProcess::nullDevice());
        QVERIFY(run(picocom, {u"picocom"_s, u"-q"_s, u"-x"_s, u"200"_s, link}));
        QVERIFY(picocom.waitForFinished(30000));
        QVERIFY2(picocom.exitCode() == 0, picocom.readAll().constData());
        QVERIFY(port->isOpen());
    }

    void defaultLink_data() {
        QTest::addColumn<QString>("runtimeMode"); // "" for none
        QTest::addColumn<QString>("standing");    // at the shared name: "", "ours", "another's"
        QTest::addColumn<QString>("expected");    // "runtime", "shared", "shared-2"
        QTest::addRow("a private runtime folder: the link in its own folder there")
            << u"0700"_s << QString() << u"runtime"_s;
        QTest::addRow("a runtime folder others may write to: the shared name")
            << u"0777"_s << QString() << u"shared"_s;
        QTest::addRow("no runtime folder: the shared name")
            << QString() << QString() << u"shared"_s;
        QTest::addRow("a file of this user's at the shared name: the name stays")
            << QString() << u"ours"_s << u"shared"_s;
        QTest::addRow("another user's file at the shared name: the next free name")
            << QString() << u"another's"_s << u"shared-2"_s;
    }
    // The window's link: where only this user may write when the system gives a runtime folder
    // of the user's own; else in the shared folder after the user's name, where another user
    // cannot keep the window off the virtual port by a file at that name.
    void defaultLink() {
        QFETCH(QString, runtimeMode);
        QFETCH(QString, standing);
        QFETCH(QString, expected);
        QVERIFY(virtualPortAvailable());
        QTemporaryDir runtime;
        QTemporaryDir shared;
        QVERIFY(runtime.isValid() && shared.isValid());
        QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 01777) == 0);
        const std::string sharedPath = QFile::encodeName(shared.path()).toStdString();
        const std::string stem = chooseVirtualPortLink("", sharedPath);
        const QString name = QFile::decodeName(QByteArray::fromStdString(stem));
        QVERIFY2(name.startsWith(shared.path() + u"/ttyKeldora-"_s) &&
                     !name.mid(shared.path().size() + 1).contains(u'/'),
                 qPrintable(name));
        if (!standing.isEmpty()) {
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            if (standing == u"another's"_s) {
                if (::geteuid() != 0)
                    QSKIP("needs root to give a file to another user");
                QVERIFY(::chown(stem.c_str(), 65534, 65534) == 0);
            }
        }
        std::string runtimePath;
        if (!runtimeMode.isEmpty()) {
            runtimePath = QFile::encodeName(runtime.path()).toStdString();
            QVERIFY(::chmod(runtimePath.c_str(), runtimeMode.toUInt(nullptr, 8)) == 0);
        }
        const QString chosen = QFile::decodeName(
            QByteArray::fromStdString(chooseVirtualPortLink(runtimePath, sharedPath)));
        if (expected == u"runtime"_s) {
            QCOMPARE(chosen, runtime.filePath(u"keldora/ttyKeldora"_s));
            struct stat st {};
            QVERIFY(::lstat(QFile::encodeName(runtime.filePath(u"keldora"_s)).constData(), &st) ==
                    0);
            QVERIFY(S_ISDIR(st.st_mode));
            QCOMPARE(st.st_mode & 07777, static_cast<mode_t>(0700));
            // A Connect there makes the link.
            link = chosen;
            auto port = open();
            QVERIFY(QFileInfo(chosen).isSymLink());
        } else {
            QCOMPARE(chosen, expected == u"shared"_s ? name : name + u"-2"_s);
        }
        const char* xdg = std::getenv("XDG_RUNTIME_DIR");
        QCOMPARE(defaultVirtualPortLink(),
                 chooseVirtualPortLink(xdg != nullptr ? xdg : "", "/tmp"));
    }
};

QTEST_MAIN(tst_VirtualPort)
#include "tst_virtualport.moc"
