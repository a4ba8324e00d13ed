#include "views/WrappedText.h"

#include <algorithm>
#include <cmath>

namespace keldora {
namespace {

constexpr qreal kDefaultAdvance = 1;

} // namespace

WrappedText::AdvancePage::AdvancePage() {
    widths.fill(0);
    units.fill(kUnmeasuredUnits);
}

WrappedText::WrappedText(Measure measure) : measure_(std::move(measure)) {
    forgetAdvances();
}

void WrappedText::forgetAdvances() {
    static const std::array<qint64, kPageSize> unmeasured = [] {
        std::array<qint64, kPageSize> units{};
        units.fill(kUnmeasuredUnits);
        return units;
    }();
    for (std::unique_ptr<AdvancePage>& page : pages_)
        page.reset();
    unitPages_.fill(unmeasured.data());
}

void WrappedText::setMeasure(Measure measure) {
    measure_ = std::move(measure);
    forgetAdvances();
    rewrap();
}

void WrappedText::setWrapWidth(qreal width) {
    if (width == wrapWidth_)
        return;
    wrapWidth_ = width;
    rewrap();
}

WrappedText::AdvancePage& WrappedText::measure(char16_t c) {
    std::unique_ptr<AdvancePage>& page = pages_[c >> 8];
    if (!page) {
        page = std::make_unique<AdvancePage>();
        unitPages_[c >> 8] = page->units.data();
    }
    const std::size_t at = c & 0xFF;
    if (!page->measured[at]) {
        page->measured[at] = true;
        page->widths[at] = measure_ ? measure_(c) : kDefaultAdvance;
        if (c != u'\n')
            page->units[at] = std::max<qint64>(0, std::llround(page->widths[at] * kUnitsPerPixel));
    }
    return *page;
}

qreal WrappedText::advance(char16_t c) {
    return measure(c).widths[c & 0xFF];
}

qint64 WrappedText::unitsOf(char16_t c) {
    return measure(c).units[c & 0xFF];
}

void WrappedText::append(QStringView piece) {
    if (piece.isEmpty())
        return;
    const qint64 base = size_;
    store(piece);
    wrap(piece, base);
}

void WrappedText::clear() {
    chunks_.clear();
    size_ = 0;
    lineStarts_.assign(1, 0);
    lineWidth_ = 0;
    breakPosition_ = -1;
    widthAtBreak_ = 0;
}

void WrappedText::store(QStringView piece) {
    while (!piece.isEmpty()) {
        if (chunks_.empty() || chunks_.back().size() == kChunkChars) {
            chunks_.emplace_back();
            chunks_.back().reserve(kChunkChars);
        }
        QString& chunk = chunks_.back();
        const qsizetype take = std::min<qsizetype>(piece.size(), kChunkChars - chunk.size());
        chunk.append(piece.first(take));
        piece = piece.sliced(take);
        size_ += take;
    }
}

void WrappedText::wrap(QStringView run, qint64 base) {
    // The state of the last line lives in locals while the loop runs: it runs once for every
    // character of every append.
    qint64 lineStart = lineStarts_.back();
    qint64 lineWidth = lineWidth_;
    qint64 breakPosition = breakPosition_;
    qint64 widthAtBreak = widthAtBreak_;
    const auto wrapWidth = static_cast<qint64>(std::floor(wrapWidth_ * kUnitsPerPixel));
    const auto startLine = [&](qint64 position) {
        lineStarts_.push_back(position);
        lineStart = position;
        breakPosition = -1;
        widthAtBreak = 0;
    };

    const char16_t* const chars = run.utf16();
    const qsizetype length = run.size();
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t c = chars[i];
        const qint64 position = base + i;
        const qint64 cached = unitPages_[c >> 8][c & 0xFF];
        const bool isSpace = c == u' ';
        const qint64 widened = lineWidth + cached;
        // Most characters are measured ones that fit the line (spaces always do: they may hang
        // past the end); a hard break never has units, so it takes the long way.
        if (cached >= 0 && (isSpace | (widened <= wrapWidth))) {
            lineWidth = widened;
            breakPosition = isSpace ? position + 1 : breakPosition;
            widthAtBreak = isSpace ? widened : widthAtBreak;
            continue;
        }
        if (c == u'\n') {
            startLine(position + 1);
            lineWidth = 0;
            continue;
        }
        const qint64 width = cached >= 0 ? cached : unitsOf(c);
        if (isSpace) {
            lineWidth += width;
            breakPosition = position + 1;
            widthAtBreak = lineWidth;
            continue;
        }
        if (lineWidth + width <= wrapWidth || position == lineStart) {
            lineWidth += width;
            continue;
        }
        if (breakPosition > lineStart) {
            // The word moves to a new line, leaving the spaces before it hanging.
            const qint64 wordWidth = lineWidth - widthAtBreak;
            startLine(breakPosition);
            lineWidth = wordWidth;
            if (lineWidth + width <= wrapWidth || position == lineStart) {
                lineWidth += width;
                continue;
            }
        }
        // A word wider than the line breaks before the character that does not fit.
        startLine(position);
        lineWidth = width;
    }

    lineWidth_ = lineWidth;
    breakPosition_ = breakPosition;
    widthAtBreak_ = widthAtBreak;
}

void WrappedText::rewrap() {
    lineStarts_.assign(1, 0);
    lineWidth_ = 0;
    breakPosition_ = -1;
    widthAtBreak_ = 0;
    qint64 base = 0;
    for (const QString& chunk : chunks_) {
        wrap(chunk, base);
        base += chunk.size();
    }
}

QChar WrappedText::at(qint64 position) const {
    Q_ASSERT(position >= 0 && position < size_);
    return chunks_[static_cast<std::size_t>(position >> kChunkShift)].at(
        static_cast<qsizetype>(position & (kChunkChars - 1)));
}

QString WrappedText::mid(qint64 from, qint64 to) const {
    from = std::clamp<qint64>(from, 0, size_);
    to = std::clamp<qint64>(to, from, size_);
    QString result;
    result.reserve(static_cast<qsizetype>(to - from));
    while (from < to) {
        const QString& chunk = chunks_[static_cast<std::size_t>(from >> kChunkShift)];
        const auto offset = static_cast<qsizetype>(from & (kChunkChars - 1));
        const qsizetype take = std::min<qint64>(to - from, chunk.size() - offset);
        result.append(QStringView(chunk).sliced(offset, take));
        from += take;
    }
    return result;
}

qint64 WrappedText::lineEnd(qsizetype line) const {
    if (line + 1 >= lineCount())
        return size_;
    const qint64 next = lineStart(line + 1);
    // A line that ends in a hard break is followed by a line starting just after the '\n'.
    if (next > lineStart(line) && at(next - 1) == u'\n')
        return next - 1;
    return next;
}

qsizetype WrappedText::lineAt(qint64 position) const {
    const auto after = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), position);
    return static_cast<qsizetype>(after - lineStarts_.begin()) - 1;
}

} // namespace keldora
