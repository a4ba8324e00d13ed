#include "app/LabelFit.h"

namespace keldora {

QRect fittedLabelPlace(QRect place, int needed, bool alignedRight, int rightEdge) {
    if (needed <= place.width())
        return place;
    QRect area = place;
    if (alignedRight) {
        area.setLeft(place.right() - needed + 1);
    } else if (place.left() + needed <= rightEdge) {
        area.setWidth(needed);
    } else {
        // As far right as the margin lets it, and the rest leftwards.
        area.setRight(rightEdge - 1);
        area.setLeft(rightEdge - needed);
    }
    return area;
}

} // namespace keldora
