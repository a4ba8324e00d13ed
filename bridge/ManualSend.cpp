// Manual send: the six send buttons share one handler.
#include "app/MainU.h"
#include "ui_MainU.h"

#include "bridge/ManualPayload.h"
#include "bridge/Messages.h"
#include "device/CommandFrame.h"
#include "views/AnsiCodec.h"

using namespace keldora;

void TMainFrm::ASCIIBtnClick(QPushButton* button)
{
    SendKind kind = SendKind::Ascii;
    if (button == ui->HexBtn)
        kind = SendKind::Hex;
    else if (button == ui->DecimalBtn)
        kind = SendKind::Decimal;
    else if (button == ui->CRBtn)
        kind = SendKind::CR;
    else if (button == ui->LFBtn)
        kind = SendKind::LF;
    else if (button == ui->CRLFBtn)
        kind = SendKind::CRLF;

    const std::vector<std::uint8_t> payload =
        buildManualPayload(kind, textToAnsi(ui->SendEdt->text()), ui->ApendCmb->currentIndex());
    sendManualPayload(payload);
}

void TMainFrm::sendManualPayload(std::span<const std::uint8_t> payload)
{
    // A line longer than one frame goes out as consecutive frames, stopping at the first
    // one the device does not acknowledge.
    for (std::span<const std::uint8_t> chunk : splitIntoChunks(payload, kMaxDataPayload)) {
        DataFrameBuffer frame{};
        const int frameLength = static_cast<int>(buildDataFrame(frame, chunk));
        if (TcpCli.exchange(std::span(frame).first(frameLength), kAckData)) {
            ShowTraffic(frame, 2, frameLength - 1, false);
            continue;
        }
        if (askYesNo(kMsgStopTransmission) && Working)
            DisconnectSequence();
        return;
    }
}
