#include "views/TrafficRow.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "views/TrafficView.h"

using namespace keldora;

TrafficRow::TrafficRow(TrafficView* chars, TrafficView* hex, TrafficView* dec, const QString& name,
                       const ByteStore::Options& options)
    : store_(std::make_shared<ByteStore>(options)), views_{chars, hex, dec} {
    chars->setKind(TrafficKind::Characters);
    hex->setKind(TrafficKind::Hex);
    dec->setKind(TrafficKind::Decimal);
    for (TrafficView* view : views_) {
        view->setStore(store_);
        view->setSaveName(name);
    }
}

void TrafficRow::append(std::span<const std::uint8_t> bytes) {
    if (!store_->append(bytes)) {
        while (catchUp()) {
        }
        return;
    }
    for (TrafficView* view : views_)
        view->bytesAppended(bytes);
    laidOut_ = store_->end();
}

bool TrafficRow::catchUp(std::size_t max) {
    const ByteStore::Unshown unshown = store_->takeUnshown(max);
    if (unshown.from != laidOut_) {
        // The store dropped bytes before the views saw them: they lay out what it kept.
        for (TrafficView* view : views_)
            view->setStore(store_);
    } else {
        for (TrafficView* view : views_)
            view->bytesAppended(unshown.bytes);
    }
    laidOut_ = unshown.from + static_cast<std::int64_t>(unshown.bytes.size());
    return store_->hasUnshown();
}

void TrafficRow::clear() {
    laidOut_ = 0;
    store_->clear();
    for (TrafficView* view : views_)
        view->storeCleared();
#if defined(__GLIBC__)
    // The freed blocks lie between other allocations, where the allocator would keep them.
    ::malloc_trim(0);
#endif
}
