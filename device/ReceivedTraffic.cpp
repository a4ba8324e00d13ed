// Chunks that the return channel's workers queued, shown on the user-interface thread.
#include "app/MainU.h"

#include "device/ReturnChannel.h"

using namespace keldora;

void TMainFrm::showReceived()
{
    if (!TcpSer)
        return;
    const std::vector<std::uint8_t> bytes = TcpSer->takeReceived();
    if (!bytes.empty())
        ShowTraffic(bytes, 0, static_cast<int>(bytes.size()) - 1, true);
}
