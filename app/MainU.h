#pragma once

#include <QString>
#include <QWidget>

#include <atomic>
#include <exception>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "app/FailureDetails.h"
#include "app/LiveLog.h"
#include "app/MainSeams.h"
#include "app/SendHistory.h"
#include "app/StateTips.h"
#include "bridge/BridgeSession.h"
#include "bridge/SessionPrompts.h"

class PageViewer;
class QAction;
class QPushButton;
class QTimer;
class TrafficRow;

namespace Ui {
class TMainFrm;
}

// The one window of the program: the face of the bridge session. Each handler reads its
// controls, calls the session and writes the result back.
class TMainFrm : public QWidget, private keldora::SessionPrompts {
    Q_OBJECT

public:
    explicit TMainFrm(keldora::MainSeams seams = {}, QWidget* parent = nullptr);
    ~TMainFrm() override;

    bool isWorking() const { return session_ && session_->isWorking(); }
    // The poll is on: its timer runs, or it waits for input on an idle port.
    bool isPolling() const { return session_ && session_->isPolling(); }
    keldora::BridgeSession& session() const { return *session_; }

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
    // The traffic views' and the send field's menus.
    void LogTrafficClick();
    void StopLoggingClick();
    void SendFileClick();
    // The file the traffic is logged to; empty while nothing is logged.
    QString trafficLogPath() const { return liveLog_.path(); }

    // Appends bytes[first..last] to the three views of one direction.
    void ShowTraffic(std::span<const std::uint8_t> bytes, int first, int last, bool received);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void FormDestroy();
    void ReadPortList(QStringList& list);
    void ConnectSequence();
    void DisconnectSequence();
    void LoadSettings();
    void SaveSettings();

    void setUpWindow();
    void setUpFont();
    void setUpLinks(); // icons, window icon, the web link opener
    void connectHandlers();
    // The send field's history and Enter, the menus' actions, the views readable after a run.
    void setUpTools();
    void showToolsWorking(bool working);
    QString askForToolFile(keldora::FileChoice choice);
    void showLogNotice(const QString& line);
    void createSession();
    void setSetupEnabled(bool enabled);
    void setTrafficEnabled(bool enabled);
    void showWorking(bool working);
    void showFailure(keldora::SessionFailure failure, const QString& message);
    // The line fields show the line that the program on the port set; they go back to what
    // the user chose when forwarding ends.
    void showLine(const keldora::LineSettings& line);
    void restoreChosenLine();
    void removeFollowedRate();
    void showBytes(const QByteArray& bytes, bool received);
    // Lays out bytes that the return workers added to the received views' store.
    void showReceived();
    // Hands a web address to the desktop; one that it cannot open shows in a box to copy it
    // from.
    void openAddress(const QUrl& url);
    // `shown` is what the box offers to copy.
    void openAddress(const QString& address, const QString& shown);
    // Shows a page that ships with the program in its own viewer.
    void showShippedPage(const QString& fileName);
    void showAddressBox(const QString& address);
    void showPortFailure(const QString& message);
    // The state that the Connect button's and the views' tooltips tell, as it is now.
    keldora::BridgeFacts bridgeFacts() const;

    // A signal asked the program to end: the window closes as soon as the event loop gets to
    // it, and nothing new reaches the device before.
    bool stopPending() const { return seams_.stopRequested && seams_.stopRequested(); }

    template <typename Handler> void guarded(Handler&& handler);
    void reportError(const QString& message);
    void showErrorBox(const QString& text, const QString& details = {});
    bool askYesNo(const QString& text, const QString& details);
    // The last command exchange's failure, as the boxes and Connect's tooltip tell it; it
    // becomes the last failure.
    const keldora::FailureDetails& noteExchangeFailure(const QString& what);
    bool askStopTransmission() override;
    bool askDisconnectAnyway() override;

    std::unique_ptr<Ui::TMainFrm> ui;
    keldora::MainSeams seams_;
    // The views of each direction with the bytes they show (views/).
    std::unique_ptr<TrafficRow> sentTraffic_;
    std::unique_ptr<TrafficRow> receivedTraffic_;
    // The port, the command client, the return channel and the poll; a child of the window.
    keldora::BridgeSession* session_ = nullptr;
    PageViewer* pageViewer_ = nullptr; // made on first use, owned as a child window
    // Yes/No questions open right now: ticks wait for their answer. A box that only informs
    // (OK) holds nothing up.
    int openQuestions_ = 0;
    bool portFailureShown_ = false; // the report of a failed port is on its way or open
    // The line fields' indexes as the user chose them, while they show a line that the program
    // on the port set instead.
    struct LineChoice {
        int rate, bits, stop, parity;
    };
    std::optional<LineChoice> chosenLine_;
    // What failed last and why, for Connect's tooltip until the next Connect.
    std::optional<keldora::FailureDetails> lastFailure_;
    keldora::SendHistory sendHistory_;
    // Both directions' traffic, while the user logs it; written from the return workers too.
    keldora::LiveLog liveLog_;
    QAction* logAction_ = nullptr;
    QAction* stopLogAction_ = nullptr;
    QAction* sendFileAction_ = nullptr;
    // A call of showReceived() is on its way (posted by a return worker or by the last call).
    std::atomic<bool> receivedPosted_{false};
};

// Runs a handler as the event loop would: an error that escapes it goes to the general
// error report and the event is abandoned.
template <typename Handler> void TMainFrm::guarded(Handler&& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        reportError(QString::fromLocal8Bit(error.what()));
    }
}
