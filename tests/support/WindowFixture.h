#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

#include "app/MainU.h"
#include "tests/support/DeviceBack.h"
#include "tests/support/FakeDevice.h"
#include "tests/support/LoopbackGuard.h"
#include "tests/support/RecordingPrompts.h"
#include "views/TrafficView.h"

namespace keldora::test {

// The real window wired to a fake device on 127.0.0.2, a listener on 127.0.0.1 with a port
// of its own, scripted message boxes and a port list the test chooses. Header only: GUI
// tests link the window library.
struct WindowFixture {
    // `adjust` may change the seams (a listener port, a settings file) before the window exists.
    explicit WindowFixture(QStringList ports = {},
                           ExchangeTimings timings = {std::chrono::milliseconds(400),
                                                      std::chrono::milliseconds(400)},
                           const std::function<void(MainSeams&)>& adjust = {})
        : prompts(std::make_shared<RecordingPrompts>()) {
        MainSeams seams;
        seams.prompts = prompts;
        seams.readPortList = [this] { return portNames; };
        seams.hostNameAddress = [] { return Ipv4Address::fromText("127.0.0.1"); };
        seams.listenerPort = 0;
        seams.devicePort = device.port();
        seams.timings = timings;
        // Only a failure starts a probe within a test, so that ticks a test runs itself never
        // meet one; tests of the idle probe shorten it.
        seams.probeInterval = kQuietProbeInterval;
        seams.settingsFile = settingsDir.filePath(QStringLiteral("Keldora.conf"));
        if (adjust)
            adjust(seams);
        portNames = std::move(ports);
        frm = std::make_unique<TMainFrm>(seams);
        keepDeviceOnLoopback(*frm);
        edit(QStringLiteral("IpEdt"))->setText(QString::fromStdString(device.host()));
    }

    template <typename T = QWidget> T* control(const QString& name) const {
        return frm->findChild<T*>(name);
    }
    QComboBox* combo(const QString& name) const { return control<QComboBox>(name); }
    QLineEdit* edit(const QString& name) const { return control<QLineEdit>(name); }
    QPushButton* button(const QString& name) const { return control<QPushButton>(name); }
    TrafficView* view(const QString& name) const { return control<TrafficView>(name); }
    QTimer* pollTimer() const { return control<QTimer>(QStringLiteral("ComTim")); }

    void selectPort(const QString& entry) {
        combo(QStringLiteral("ComCmb"))
            ->setCurrentIndex(combo(QStringLiteral("ComCmb"))->findText(entry));
    }
    void clickConnect() { button(QStringLiteral("ConBtn"))->click(); }

    // The Data frames that the device received, in order.
    std::vector<std::vector<std::uint8_t>> dataFrames() const { return device.dataFrames(); }

    QTemporaryDir settingsDir;
    FakeDevice device;
    QStringList portNames;
    std::shared_ptr<RecordingPrompts> prompts;
    std::unique_ptr<TMainFrm> frm;
};

} // namespace keldora::test
