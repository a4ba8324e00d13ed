// The six traffic views: three for each direction, as characters, hex and decimal.
#include "app/MainU.h"
#include "ui_MainU.h"

#include <algorithm>

#include "views/TrafficFormat.h"
#include "views/TrafficView.h"

using namespace keldora;

namespace {

constexpr std::size_t kShowSlice = 8192; // bytes formatted and appended at a time

} // namespace

void TMainFrm::ShowTraffic(std::span<const std::uint8_t> bytes, int first, int last, bool received)
{
    if (first > last)
        return;
    TrafficView* chars = received ? ui->RecAMem : ui->SendAMem;
    TrafficView* hex = received ? ui->RecHMem : ui->SendHMem;
    TrafficView* dec = received ? ui->RecDMem : ui->SendDMem;
    // A backlog of received chunks can make a long run; it is shown in slices so that the
    // pieces stay small and in cache instead of mapping fresh memory for every run.
    std::span<const std::uint8_t> run = bytes.subspan(first, last - first + 1);
    while (!run.empty()) {
        const std::span<const std::uint8_t> slice = run.first(std::min(run.size(), kShowSlice));
        const TrafficPieces pieces = formatTraffic(slice);
        chars->appendPiece(pieces.chars);
        hex->appendPiece(pieces.hex);
        dec->appendPiece(pieces.dec);
        run = run.subspan(slice.size());
    }
}

void TMainFrm::ClearBtnClick()
{
    for (TrafficView* view : {ui->SendAMem, ui->SendHMem, ui->SendDMem, ui->RecAMem, ui->RecHMem,
                              ui->RecDMem})
        view->clear();
}
