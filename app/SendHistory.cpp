/*
 * Keeps sent texts and a place among them, which older() and newer() move and add() resets.
 */
#include "app/SendHistory.h"

namespace keldora {

void SendHistory::add(const QString& text) {
    if (texts_.isEmpty() || texts_.last() != text)
        texts_.append(text);
    if (texts_.size() > kLimit)
        texts_.removeFirst();
    // Taken after the trim: a 51st text leaves 50, so the place is 50.
    place_ = texts_.size();
    typed_.clear();
}

std::optional<QString> SendHistory::older(const QString& shown) {
    if (place_ == 0)
        return std::nullopt;
    // Saved only on leaving the typed text; later steps up would overwrite it with a history
    // entry.
    if (place_ == texts_.size())
        typed_ = shown;
    return texts_.at(--place_);
}

std::optional<QString> SendHistory::newer() {
    if (place_ >= texts_.size())
        return std::nullopt;
    ++place_;
    return place_ == texts_.size() ? typed_ : texts_.at(place_);
}

} // namespace keldora
