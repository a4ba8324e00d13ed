#pragma once

#include <QRect>

namespace keldora {

// The place of a one-line label that needs `needed` pixels for its text. A label that is wide
// enough keeps its place. A wider one grows away from its alignment side: a right-aligned
// label leftwards, any other rightwards, but never past `rightEdge` (the first pixel column
// beyond the window's inner margin): what does not fit there grows leftwards.
QRect fittedLabelPlace(QRect place, int needed, bool alignedRight, int rightEdge);

} // namespace keldora
