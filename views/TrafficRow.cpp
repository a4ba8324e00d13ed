#include "views/TrafficRow.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "views/TrafficView.h"

using namespace keldora;

TrafficRow::TrafficRow(TrafficView* chars, TrafficView* hex, TrafficView* dec, const QString& name,
                       ByteStore::Options options)
    : store_(std::make_shared<ByteStore>(std::move(options))), views_{chars, hex, dec} {
    chars->setKind(TrafficKind::Characters);
    hex->setKind(TrafficKind::Hex);
    dec->setKind(TrafficKind::Decimal);
    for (TrafficView* view : views_) {
        view->setStore(store_);
        view->setSaveName(name);
    }
}

void TrafficRow::append(std::span<const std::uint8_t> bytes) {
    store_->append(bytes);
    for (TrafficView* view : views_)
        view->bytesAppended(bytes);
}

void TrafficRow::clear() {
    store_->clear();
    for (TrafficView* view : views_)
        view->storeCleared();
#if defined(__GLIBC__)
    // The freed blocks lie between other allocations, where the allocator would keep them.
    ::malloc_trim(0);
#endif
}
