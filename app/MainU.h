#pragma once

#include <QString>
#include <QWidget>

#include <exception>

#include <cstdint>
#include <memory>
#include <span>

#include "app/MainSeams.h"
#include "device/DeviceClient.h"

class QPushButton;
class QSocketNotifier;
class QTimer;
class TrafficRow;

namespace Ui {
class TMainFrm;
}

namespace keldora {
class SerialPort;
class ReturnChannel;
} // namespace keldora

// The one window of the program. It holds the state and every handler; the handlers are
// defined in the folder of the subsystem they belong to (app/, bridge/, device/, views/,
// settings/) and keep their logic in the core library.
class TMainFrm : public QWidget {
    Q_OBJECT

public:
    explicit TMainFrm(keldora::MainSeams seams = {}, QWidget* parent = nullptr);
    ~TMainFrm() override;

    bool isWorking() const { return Working; }
    // The poll is on: its timer runs, or it waits for input on an idle port.
    bool isPolling() const;
    keldora::SerialPort& serialPort() const { return *Com; }
    keldora::ReturnChannel& listener() const { return *TcpSer; }
    const keldora::DeviceClient& deviceClient() const { return TcpCli; }

    // Handlers, public so that tests can drive them the way the controls do.
    void ConBtnClick();
    void ComCmbDropDown();
    void ComTimTimer();
    void ASCIIBtnClick(QPushButton* button);
    void ClearBtnClick();
    void SettingsImgClick();
    void WebImgClick();
    void HardwareLblClick();
    void com0comLblClick();
    void AboutLblClick();

    // Appends bytes[first..last] to the three views of one direction.
    void ShowTraffic(std::span<const std::uint8_t> bytes, int first, int last, bool received);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // app/
    void FormCreate();
    void FormDestroy();
    void ReadPortList(QStringList& list);
    void setUpWindow();
    void setUpFont();
    void connectHandlers();
    void setUpLinks(); // icons, window icon, the web link opener
    template <typename Handler> void guarded(Handler&& handler);
    void reportError(const QString& message);
    void showErrorBox(const QString& text);
    bool askYesNo(const QString& text);

    // bridge/
    void ConnectSequence();
    void DisconnectSequence();
    void setSetupEnabled(bool enabled);
    void setTrafficEnabled(bool enabled);
    void startListener();
    void stopListener();
    void sendManualPayload(std::span<const std::uint8_t> payload);
    void startPolling();
    void stopPolling();
    void sleepUntilInput();

    // device/
    void showReceived();

    // settings/
    void LoadSettings();
    void SaveSettings();

    std::unique_ptr<Ui::TMainFrm> ui;
    keldora::MainSeams seams_;
    // The views of each direction with the bytes they show (views/).
    std::unique_ptr<TrafficRow> sentTraffic_;
    std::unique_ptr<TrafficRow> receivedTraffic_;
    // Workers of the listener use Com: it is declared first so that it is released last.
    std::unique_ptr<keldora::SerialPort> Com;
    std::unique_ptr<keldora::ReturnChannel> TcpSer;
    keldora::DeviceClient TcpCli;
    QTimer* ComTim = nullptr;
    // Wakes the poll when an idle port has input again, so an idle program does not tick.
    std::unique_ptr<QSocketNotifier> ComWake;
    int idleTicks_ = 0;
    bool Working = false;
    int openBoxes_ = 0;                 // message boxes open right now
    bool portFailureReported_ = false; // a lasting port failure is reported once
};

// Runs a handler as the event loop would: an error that escapes it goes to the general
// error report and the event is abandoned.
template <typename Handler> void TMainFrm::guarded(Handler&& handler)
{
    try {
        handler();
    } catch (const std::exception& error) {
        reportError(QString::fromLocal8Bit(error.what()));
    }
}
