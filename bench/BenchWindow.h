#pragma once

// The real window as the end-to-end benchmarks drive it.
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>

#include "app/MainU.h"
#include "bench/Simulator.h"
#include "tests/support/RecordingPrompts.h"
#include "views/TrafficView.h"

namespace keldora::bench {

// The window with the real port list replaced by `port`, settings in a folder of its own,
// message boxes that never block, the device at 127.0.0.2:devicePort and the listener on
// 127.0.0.1:listenerPort.
struct BenchWindow {
    BenchWindow(const QString& port, std::uint16_t devicePort, std::uint16_t listenerPort)
        : portName(port), prompts(std::make_shared<test::RecordingPrompts>()) {
        MainSeams seams;
        seams.prompts = prompts;
        seams.readPortList = [this] { return QStringList{portName}; };
        seams.hostNameAddress = [] { return Ipv4Address::fromText(kLoopback); };
        seams.listenerPort = listenerPort;
        seams.devicePort = devicePort;
        seams.settingsFile = settingsDir.filePath(QStringLiteral("Keldora.conf"));
        frm = std::make_unique<TMainFrm>(seams);
    }

    template <typename T = QWidget> T* control(const QString& name) const {
        return frm->findChild<T*>(name);
    }
    TrafficView* view(const QString& name) const { return control<TrafficView>(name); }
    QTimer* pollTimer() const { return control<QTimer>(QStringLiteral("ComTim")); }

    // Chooses the port, types the device's address and presses Connect; true when connected.
    bool connect() {
        auto* ports = control<QComboBox>(QStringLiteral("ComCmb"));
        ports->setCurrentIndex(ports->findText(portName));
        control<QLineEdit>(QStringLiteral("IpEdt"))->setText(QString::fromLatin1(kDeviceHost));
        control<QPushButton>(QStringLiteral("ConBtn"))->click();
        return frm->isWorking();
    }
    // What the message boxes said, for a failure report.
    std::string boxes() const { return prompts->texts().join(u'|').toStdString(); }

    QTemporaryDir settingsDir;
    QString portName;
    std::shared_ptr<test::RecordingPrompts> prompts;
    std::unique_ptr<TMainFrm> frm;
};

} // namespace keldora::bench
