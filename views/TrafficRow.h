#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <QString>

#include "views/ByteStore.h"

class TrafficView;

// The three views of one direction (characters, hex and decimal), which show the same bytes,
// kept once in a store of their own.
class TrafficRow {
public:
    // `name` ("sent", "received") starts the file names that "Save traffic…" suggests.
    TrafficRow(TrafficView* chars, TrafficView* hex, TrafficView* dec, const QString& name,
               keldora::ByteStore::Options options = {});

    void append(std::span<const std::uint8_t> bytes);
    // Empties the three views and gives the memory they used back to the system.
    void clear();
    const keldora::ByteStore& store() const { return *store_; }

private:
    std::shared_ptr<keldora::ByteStore> store_;
    std::array<TrafficView*, 3> views_;
};
