#pragma once

#include <QString>

#include "device/DeviceClient.h"

namespace keldora {

// Why an exchange was not acknowledged, in a user's words: the same text for the window's
// tooltips and boxes and for headless mode's lines. "acknowledged" for ExchangeFailure::None.
QString exchangeFailureText(ExchangeFailure failure, int systemError,
                            const ExchangeTimings& timings);

// The failure says that the device cannot be reached or does not answer, as opposed to a
// device that answered with something else.
bool meansUnreachable(ExchangeFailure failure);

} // namespace keldora
