// Connect and disconnect: the ConBtn handler and the window state that follows Working.
#include "app/MainU.h"
#include "ui_MainU.h"

#include <QFile>
#include <QTimer>

#include <exception>

#include "app/PortList.h"
#include "bridge/LineChoices.h"
#include "bridge/Messages.h"
#include "device/CommandFrame.h"
#include "device/ListenerAddress.h"
#include "device/ReturnChannel.h"
#include "platform/SerialPort.h"
#include "views/AnsiCodec.h"

using namespace keldora;

void TMainFrm::ConBtnClick()
{
    if (!Working)
        ConnectSequence();
    else
        DisconnectSequence();
}

void TMainFrm::ConnectSequence()
{
    // A list without a selection (a refreshed port list, an out-of-range saved index) gives
    // nothing to connect with: nothing happens, as for the port list.
    const std::optional<LineSettings> line =
        lineSettingsFromChoices(ui->RateCmb->currentIndex() >= 0 ? ui->RateCmb->currentText() : QString(),
                                ui->BitsCmb->currentIndex(), ui->StopCmb->currentIndex(),
                                ui->PrtyCmb->currentIndex());
    if (ui->ComCmb->currentIndex() < 0 || !line)
        return;

    portFailureReported_ = false;
    // Connections of the last session end here, before the port opens for this one.
    TcpSer->beginSession();
    const bool noPort = ui->ComCmb->currentIndex() == 0;
    if (!noPort) {
        try {
            Com->open(QFile::encodeName(portDevicePath(ui->ComCmb->currentText())).toStdString(),
                      *line);
        } catch (const SerialPortError&) {
            showErrorBox(kMsgOpenFailed);
        }
    }
    if (!Com->isOpen() && !noPort)
        return;

    TcpCli.setRemoteHost(textToAnsi(ui->IpEdt->text()).toStdString());
    TcpCli.exchange(configureFrame(*line), kAckConfigure, [this] { Working = true; });
    bool listening = false;
    if (Working) {
        Working = false;
        TcpCli.exchange(startFrame(), kAckStart, [this, &listening] {
            listening = startListener();
            Working = true;
        });
    }

    if (Working) {
        setSetupEnabled(false);
        ui->ConBtn->setText(QStringLiteral("Disconnect"));
        if (Com->isOpen())
            startPolling();
        else
            stopPolling();
        setTrafficEnabled(true);
        // Forwarding to the device works without the listener; the user learns why nothing
        // comes back.
        if (!listening)
            showErrorBox(listenerFailedMessage(seams_.listenerPort, TcpSer->errorCode()));
    } else {
        showErrorBox(kMsgConnectFailed);
        if (Com->isOpen())
            Com->close();
    }
}

void TMainFrm::DisconnectSequence()
{
    TcpCli.exchange(stopFrame(), kAckStop, [this] {
        stopListener();
        Working = false;
    });
    if (Working && askYesNo(kMsgDisconnectAnyway)) {
        stopListener();
        Working = false;
    }
    if (Working)
        return;

    stopPolling();
    // The window takes its Connect look even when the port fails to close; the error then
    // goes to the general error report.
    std::exception_ptr closeError;
    try {
        if (Com->isOpen())
            Com->close();
    } catch (...) {
        closeError = std::current_exception();
    }
    setSetupEnabled(true);
    ui->ConBtn->setText(QStringLiteral("Connect"));
    setTrafficEnabled(false);
    if (closeError)
        std::rethrow_exception(closeError);
}

bool TMainFrm::startListener()
{
    // Only the device that answered may open return connections.
    const std::optional<Ipv4Address> device = TcpCli.lastPeer();
    TcpSer->setAllowedPeer(device);
    const std::optional<Ipv4Address> local =
        listenerAddressFor(seams_.hostNameAddress(), device.value_or(Ipv4Address{}));
    TcpSer->setLocalAddress(local ? local->toText() : std::string());
    return TcpSer->start();
}

void TMainFrm::stopListener()
{
    TcpSer->stop();
}

void TMainFrm::setSetupEnabled(bool enabled)
{
    for (QWidget* control : std::initializer_list<QWidget*>{
             ui->ComLbl, ui->ComCmb, ui->RateLbl, ui->RateCmb, ui->BitsLbl, ui->BitsCmb,
             ui->StopLbl, ui->StopCmb, ui->PrtyLbl, ui->PrtyCmb, ui->IPLbl, ui->IpEdt})
        control->setEnabled(enabled);
}

void TMainFrm::setTrafficEnabled(bool enabled)
{
    for (QWidget* control : std::initializer_list<QWidget*>{
             ui->SendEdt, ui->PlusLbl, ui->ApendCmb, ui->ASCIIBtn, ui->HexBtn, ui->DecimalBtn,
             ui->CRBtn, ui->LFBtn, ui->CRLFBtn, ui->ClearBtn, ui->SendAMem, ui->SendHMem,
             ui->SendDMem, ui->RecAMem, ui->RecHMem, ui->RecDMem})
        control->setEnabled(enabled);
}
