#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <QString>

#include "views/ByteStore.h"

class TrafficView;

// The three views of one direction (characters, hex and decimal), which show the same bytes,
// kept once in a store of their own. Everything but the store's own append runs on the views'
// thread.
class TrafficRow {
public:
    // The most that one catchUp() lays out, so that a flood never holds the views' thread long.
    static constexpr std::size_t kCatchUpBytes = std::size_t{256} * 1024;

    // `name` ("sent", "received") starts the file names that "Save traffic…" suggests.
    TrafficRow(TrafficView* chars, TrafficView* hex, TrafficView* dec, const QString& name,
               const keldora::ByteStore::Options& options = {});

    // Appends and shows the bytes, after any that other threads appended before.
    void append(std::span<const std::uint8_t> bytes);
    // Shows what other threads appended to the store since, up to `max` bytes; true while more
    // wait.
    bool catchUp(std::size_t max = kCatchUpBytes);
    // Empties the three views and gives the memory they used back to the system.
    void clear();
    const keldora::ByteStore& store() const { return *store_; }
    // For a thread that appends to the store directly.
    std::shared_ptr<keldora::ByteStore> sharedStore() const { return store_; }

private:
    std::shared_ptr<keldora::ByteStore> store_;
    std::array<TrafficView*, 3> views_;
    std::int64_t laidOut_ = 0; // the end of the bytes the views have laid out
};
