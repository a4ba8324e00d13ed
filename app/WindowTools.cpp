// What the window offers for a day's work beyond the designed controls: Enter and a history in
// the send field, the traffic views readable after a run, a live traffic log and files to send.
#include "app/MainU.h"
#include "ui_MainU.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QProgressDialog>

#include <algorithm>

#include "app/BusyCursor.h"
#include "app/FileSender.h"
#include "bridge/QueuedCall.h"
#include "device/CommandFrame.h"
#include "views/TrafficView.h"

using namespace keldora;

namespace {

constexpr int kProgressSteps = 1000;

} // namespace

void TMainFrm::setUpTools() {
    // Enter sends as "Send ASCII" does, through the button, so that it is the button's press.
    connect(ui->SendEdt, &QLineEdit::returnPressed, ui->ASCIIBtn, &QPushButton::click);
    connect(ui->SendEdt, &CueLineEdit::olderWanted, this, [this] {
        if (const std::optional<QString> text = sendHistory_.older(ui->SendEdt->text()))
            ui->SendEdt->setText(*text);
    });
    connect(ui->SendEdt, &CueLineEdit::newerWanted, this, [this] {
        if (const std::optional<QString> text = sendHistory_.newer())
            ui->SendEdt->setText(*text);
    });

    logAction_ = new QAction(QStringLiteral("Log traffic to file\u2026"), this);
    stopLogAction_ = new QAction(QStringLiteral("Stop logging"), this);
    stopLogAction_->setVisible(false);
    sendFileAction_ = new QAction(QStringLiteral("Send file\u2026"), this);
    sendFileAction_->setVisible(false);
    // Queued: the menu has closed before a dialog opens.
    connect(
        logAction_, &QAction::triggered, this, [this] { guarded([this] { LogTrafficClick(); }); },
        Qt::QueuedConnection);
    connect(
        stopLogAction_, &QAction::triggered, this,
        [this] { guarded([this] { StopLoggingClick(); }); }, Qt::QueuedConnection);
    connect(
        sendFileAction_, &QAction::triggered, this,
        [this] { guarded([this] { SendFileClick(); }); }, Qt::QueuedConnection);
    for (TrafficView* view :
         {ui->SendAMem, ui->SendHMem, ui->SendDMem, ui->RecAMem, ui->RecHMem, ui->RecDMem}) {
        view->setReadableWhileDisabled(true);
        view->setMenuActions({logAction_, stopLogAction_, sendFileAction_});
    }
    ui->SendEdt->setMenuActions({sendFileAction_});
}

void TMainFrm::showToolsWorking(bool working) {
    sendFileAction_->setVisible(working);
}

QString TMainFrm::chooseFile(FileChoice choice) {
    if (seams_.chooseFile)
        return seams_.chooseFile(this, choice);
    // The folder of the last choice, for the run; the home folder before the first.
    static QString lastFolder;
    const QString folder = lastFolder.isEmpty() ? QDir::homePath() : lastFolder;
    QString path;
    if (choice == FileChoice::TrafficLog)
        path = QFileDialog::getSaveFileName(this, QStringLiteral("Log traffic to file"),
                                            QDir(folder).filePath(QStringLiteral("traffic.log")),
                                            QStringLiteral("Traffic logs (*.log);;All files (*)"),
                                            nullptr, QFileDialog::DontConfirmOverwrite);
    else
        path = QFileDialog::getOpenFileName(this, QStringLiteral("Send file"), folder);
    if (!path.isEmpty())
        lastFolder = QFileInfo(path).absolutePath();
    return path;
}

void TMainFrm::LogTrafficClick() {
    const QString path = chooseFile(FileChoice::TrafficLog);
    if (path.isEmpty())
        return;
    QString error;
    // Notices come from whichever thread wrote; the window shows them on its own.
    const bool started = liveLog_.start(
        path,
        [this](const QString& line) {
            callOnOwnThread(this, [this, line] { showLogNotice(line); });
        },
        error);
    if (!started) {
        showErrorBox(QStringLiteral("The traffic cannot be logged to %1: %2.")
                         .arg(QDir::toNativeSeparators(path), error));
        return;
    }
    stopLogAction_->setVisible(true);
}

void TMainFrm::StopLoggingClick() {
    liveLog_.stop();
    stopLogAction_->setVisible(false);
}

void TMainFrm::showLogNotice(const QString& line) {
    // A log that stopped writing says so once, and offers to log again.
    if (line.startsWith(QStringLiteral("cannot write"))) {
        liveLog_.stop();
        stopLogAction_->setVisible(false);
    }
    showErrorBox(line.left(1).toUpper() + line.mid(1) + QStringLiteral("."));
}

void TMainFrm::SendFileClick() {
    if (!session_->isWorking())
        return;
    const QString path = chooseFile(FileChoice::FileToSend);
    if (path.isEmpty() || !session_->isWorking())
        return;
    const QString shown = QDir::toNativeSeparators(path);
    // Only a regular file has an end; opening a FIFO would wait for a writer.
    if (!QFileInfo(path).isFile()) {
        showErrorBox(QStringLiteral("%1 cannot be sent: it is not a regular file.").arg(shown));
        return;
    }
    QProgressDialog progress(QStringLiteral("Sending %1\u2026").arg(QFileInfo(path).fileName()),
                             QStringLiteral("Cancel"), 0, kProgressSteps, this);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(static_cast<int>(seams_.progressDelay.count()));
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setValue(0);
    const FileSendOutcome outcome = sendFile(
        path, kMaxDataPayload,
        [this](std::span<const std::uint8_t> piece) {
            // One exchange, with the send buttons' question when it is not acknowledged.
            session_->send(piece);
            return session_->isWorking() &&
                   session_->lastExchangeFailure() == ExchangeFailure::None;
        },
        [&progress](qint64 sent, qint64 total) {
            progress.setValue(static_cast<int>(sent * kProgressSteps / std::max<qint64>(1, total)));
            return !progress.wasCanceled();
        });
    progress.close();
    switch (outcome.status) {
    case FileSendOutcome::Status::Sent:
    case FileSendOutcome::Status::Cancelled:
    case FileSendOutcome::Status::NotSent: // the question about it was the message
        break;
    case FileSendOutcome::Status::CannotRead:
        showErrorBox(QStringLiteral("%1 could not be read: %2; %3 of its bytes were sent.")
                         .arg(shown, outcome.error)
                         .arg(outcome.sent));
        break;
    case FileSendOutcome::Status::EndedEarly:
        showErrorBox(QStringLiteral("%1 became shorter while it was sent: %2 of its %3 bytes "
                                    "were sent.")
                         .arg(shown)
                         .arg(outcome.sent)
                         .arg(outcome.total));
        break;
    }
}
