// The window of the Windows build on the windows platform plugin (under Wine on an Xvfb
// display): its controls as it opens, Connect, a manual send and Disconnect against a small
// device of this test's own on winsock, and with a pair of COM ports the poll that forwards
// what arrives on the chosen port.
#include <doctest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <memory>
#include <mutex>
#include <vector>

#include "app/MainU.h"
#include "device/CommandFrame.h"
#include "platform/SerialPort.h"
#include "platform/TcpListener.h"
#include "tests/support/LoopbackGuard.h"
#include "tests/support/RecordingPrompts.h"
#include "views/TrafficView.h"

#include "DoctestQt.h"
#include "WindowsTestEnvironment.h"

using namespace keldora;
using namespace std::chrono_literals;

namespace {

constexpr char kDeviceHost[] = "127.0.0.2";

QApplication& guiApplication() {
    static int argc = 1;
    static char name[] = "keldora-window-test";
    static char* argv[] = {name, nullptr};
    static QApplication application(argc, argv);
    return application;
}

// Answers every command as the device does and keeps the payloads of the Data frames.
class AnsweringDevice {
public:
    AnsweringDevice()
        : listener_([this](TcpSocket connection, Ipv4Address) { serve(connection); }) {
        REQUIRE(listener_.listen(kDeviceHost, 0));
    }

    std::uint16_t port() const { return listener_.port(); }
    std::vector<std::uint8_t> data() {
        std::lock_guard lock(mutex_);
        return data_;
    }
    std::vector<std::uint8_t> codes() {
        std::lock_guard lock(mutex_);
        return codes_;
    }

private:
    static bool readExactly(TcpSocket& socket, std::uint8_t* into, std::size_t count) {
        for (std::size_t done = 0; done < count;) {
            const Transfer got = socket.receive({into + done, count - done});
            if (got.status != Transfer::Status::Moved)
                return false;
            done += got.bytes;
        }
        return true;
    }

    void serve(TcpSocket& socket) {
        std::uint8_t frame[kDataFrameSize] = {};
        if (!readExactly(socket, frame, 1))
            return;
        std::uint8_t reply = kAckStop;
        if (frame[0] == kCmdConfigure && !readExactly(socket, frame + 1, 7))
            return;
        if (frame[0] == kCmdStart)
            reply = kAckStart;
        if (frame[0] == kCmdData) {
            if (!readExactly(socket, frame + 1, 1) || !readExactly(socket, frame + 2, frame[1]))
                return;
            std::lock_guard lock(mutex_);
            data_.insert(data_.end(), frame + 2, frame + 2 + frame[1]);
        }
        {
            std::lock_guard lock(mutex_);
            codes_.push_back(frame[0]);
        }
        socket.send({&reply, 1});
        socket.shutdown();
    }

    std::mutex mutex_;
    std::vector<std::uint8_t> data_;
    std::vector<std::uint8_t> codes_;
    TcpListener listener_;
};

struct Window {
    explicit Window(std::uint16_t devicePort, QStringList ports = {}) {
        guiApplication();
        REQUIRE(settings.isValid());
        MainSeams seams;
        seams.prompts = prompts;
        seams.readPortList = [ports] { return ports; };
        seams.openUrl = [](const QUrl&, const std::function<void(bool)>& told) { told(true); };
        seams.hostNameAddress = [] { return Ipv4Address::fromText("127.0.0.1"); };
        seams.settingsFile = settings.filePath(QStringLiteral("Keldora.ini"));
        seams.devicePort = devicePort;
        seams.listenerPort = 0;
        frm = std::make_unique<TMainFrm>(std::move(seams));
        test::keepDeviceOnLoopback(*frm);
        frm->show();
        test::spinUntil([&] { return frm->isVisible(); });
    }

    template <typename T> T* child(const char* name) const {
        T* found = frm->findChild<T*>(QString::fromLatin1(name));
        REQUIRE_MESSAGE(found != nullptr, name);
        return found;
    }
    QString viewText(const char* name) const { return child<TrafficView>(name)->text(); }

    QTemporaryDir settings;
    std::shared_ptr<test::RecordingPrompts> prompts = std::make_shared<test::RecordingPrompts>();
    std::unique_ptr<TMainFrm> frm;
};

} // namespace

TEST_CASE("window: opens with its controls as designed") {
    Window w(1);
    TMainFrm& frm = *w.frm;
    CHECK(frm.windowTitle() == QStringLiteral("Tovrik Keldora 1.0"));
    CHECK(frm.width() == 584);
    CHECK(frm.height() == 464);
    CHECK(QGuiApplication::platformName() == QStringLiteral("windows"));

    CHECK(w.child<QLabel>("IPLbl")->text() == QStringLiteral("Device IP:"));
    CHECK(w.child<QLineEdit>("IpEdt")->text() == QStringLiteral("192.168.4.1"));
    CHECK(w.child<QLabel>("ComLbl")->text() == QStringLiteral("Serial Port:"));
    CHECK(w.child<QComboBox>("ComCmb")->currentText() == QStringLiteral("None"));
    // None, the network port, COM1 .. COM20: no ports listed
    CHECK(w.child<QComboBox>("ComCmb")->count() == 22);
    CHECK(w.child<QComboBox>("ComCmb")->itemText(1) == QStringLiteral("Keldora network port"));
    CHECK(w.child<QComboBox>("ComCmb")->itemText(21) == QStringLiteral("COM20"));
    CHECK(w.child<QComboBox>("RateCmb")->currentText() == QStringLiteral("115200"));
    CHECK(w.child<QComboBox>("RateCmb")->count() == 15);
    CHECK(w.child<QComboBox>("BitsCmb")->currentText() == QStringLiteral("8"));
    CHECK(w.child<QComboBox>("StopCmb")->currentText() == QStringLiteral("1"));
    CHECK(w.child<QComboBox>("PrtyCmb")->currentText() == QStringLiteral("None"));
    CHECK(w.child<QComboBox>("ApendCmb")->currentText() == QStringLiteral("CR + LF"));
    CHECK(w.child<QPushButton>("ConBtn")->text() == QStringLiteral("Connect"));
    for (const char* name :
         {"ASCIIBtn", "HexBtn", "DecimalBtn", "CRBtn", "LFBtn", "CRLFBtn", "ClearBtn"}) {
        CAPTURE(name);
        CHECK_FALSE(w.child<QPushButton>(name)->isEnabled());
    }
    CHECK(w.child<QPushButton>("ASCIIBtn")->text() == QStringLiteral("Send ASCII"));
    CHECK(w.child<QLabel>("com0comLbl")->text() == QStringLiteral("Download com0com"));
    CHECK(w.child<QLabel>("HardwareLbl")->text() ==
          QStringLiteral("Make your own hardware + Help"));
    CHECK(frm.focusWidget() == w.child<QLineEdit>("IpEdt"));
    CHECK(w.prompts->boxes.isEmpty());
}

TEST_CASE("window: Connect without a port, a manual send, Disconnect") {
    AnsweringDevice device;
    Window w(device.port());
    w.child<QLineEdit>("IpEdt")->setText(QString::fromLatin1(kDeviceHost));
    w.child<QPushButton>("ConBtn")->click();
    CHECK(w.frm->isWorking());
    CHECK(w.child<QPushButton>("ConBtn")->text() == QStringLiteral("Disconnect"));
    CHECK_FALSE(w.child<QComboBox>("ComCmb")->isEnabled());
    CHECK(w.child<QPushButton>("ASCIIBtn")->isEnabled());
    CHECK_FALSE(w.frm->isPolling());

    w.child<QLineEdit>("SendEdt")->setText(QStringLiteral("hi"));
    w.child<QPushButton>("ASCIIBtn")->click();
    CHECK(device.data() == std::vector<std::uint8_t>{'h', 'i', '\r', '\n'});
    CHECK(w.viewText("SendHMem") == QStringLiteral("68 69 0D 0A "));
    CHECK(w.viewText("SendDMem") == QStringLiteral("104 105 13 10 "));

    w.child<QPushButton>("ConBtn")->click();
    CHECK_FALSE(w.frm->isWorking());
    CHECK(w.child<QPushButton>("ConBtn")->text() == QStringLiteral("Connect"));
    CHECK(device.codes() ==
          std::vector<std::uint8_t>{kCmdConfigure, kCmdStart, kCmdData, kCmdStop});
    CHECK(w.prompts->boxes.isEmpty());
}

TEST_CASE("window: the poll forwards what arrives on the chosen COM port") {
    const QStringList pair = qEnvironmentVariable("KELDORA_TEST_COM_PAIR").split(QLatin1Char(','));
    if (pair.size() != 2) {
        MESSAGE("no pair of connected ports in KELDORA_TEST_COM_PAIR: skipped");
        return;
    }
    AnsweringDevice device;
    Window w(device.port(), {pair[0].trimmed()});
    QComboBox* ports = w.child<QComboBox>("ComCmb");
    REQUIRE(ports->count() == 3);
    ports->setCurrentIndex(2);
    w.child<QLineEdit>("IpEdt")->setText(QString::fromLatin1(kDeviceHost));
    SerialPort other;
    other.open("\\\\.\\" + pair[1].trimmed().toStdString(), LineSettings{});

    w.child<QPushButton>("ConBtn")->click();
    REQUIRE(w.frm->isWorking());
    CHECK(w.frm->isPolling());
    // Twice, the second after the poll has gone idle and waits for input.
    for (const char* text : {"abc", "xyz"}) {
        CAPTURE(text);
        const std::vector<std::uint8_t> bytes(text, text + 3);
        CHECK(other.write(bytes) == WriteResult::Written);
        CHECK(test::spinUntil([&] {
            const std::vector<std::uint8_t> got = device.data();
            return got.size() >= 3 && std::equal(bytes.begin(), bytes.end(), got.end() - 3);
        }));
        test::spinUntil([] { return false; }, 300ms);
    }
    CHECK(w.viewText("SendAMem") == QStringLiteral("abcxyz"));
    w.child<QPushButton>("ConBtn")->click();
    CHECK_FALSE(w.frm->isWorking());
    CHECK_FALSE(w.frm->session().state().portOpen);
    CHECK(w.prompts->boxes.isEmpty());
}
