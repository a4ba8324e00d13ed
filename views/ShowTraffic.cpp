// The six traffic views: three for each direction, as characters, hex and decimal.
#include "app/MainU.h"
#include "ui_MainU.h"

#include "views/TrafficFormat.h"
#include "views/TrafficView.h"

using namespace keldora;

void TMainFrm::ShowTraffic(std::span<const std::uint8_t> bytes, int first, int last, bool received)
{
    if (first > last)
        return;
    const TrafficPieces pieces = formatTraffic(bytes.subspan(first, last - first + 1));
    TrafficView* chars = received ? ui->RecAMem : ui->SendAMem;
    TrafficView* hex = received ? ui->RecHMem : ui->SendHMem;
    TrafficView* dec = received ? ui->RecDMem : ui->SendDMem;
    chars->appendPiece(pieces.chars);
    hex->appendPiece(pieces.hex);
    dec->appendPiece(pieces.dec);
}

void TMainFrm::ClearBtnClick()
{
    for (TrafficView* view : {ui->SendAMem, ui->SendHMem, ui->SendDMem, ui->RecAMem, ui->RecHMem,
                              ui->RecDMem})
        view->clear();
}
