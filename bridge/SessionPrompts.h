#pragma once

namespace keldora {

// The two questions the bridge asks while it runs. The window shows them as Yes/No boxes;
// the headless mode answers them from its policy.
class SessionPrompts {
public:
    virtual ~SessionPrompts() = default;
    // A chunk was not acknowledged: true ends forwarding, false drops the chunk and goes on.
    virtual bool askStopTransmission() = 0;
    // Stop was not acknowledged: true ends forwarding anyway, false keeps it running.
    virtual bool askDisconnectAnyway() = 0;
};

} // namespace keldora
