// The six traffic views: three for each direction, as characters, hex and decimal.
#include "app/MainU.h"

#include "views/TrafficRow.h"

void TMainFrm::ShowTraffic(std::span<const std::uint8_t> bytes, int first, int last, bool received)
{
    if (first > last)
        return;
    (received ? receivedTraffic_ : sentTraffic_)->append(bytes.subspan(first, last - first + 1));
}

void TMainFrm::ClearBtnClick()
{
    sentTraffic_->clear();
    receivedTraffic_->clear();
}
