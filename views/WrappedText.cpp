#include "views/WrappedText.h"

#include <algorithm>

namespace keldora {
namespace {

constexpr qreal kUnmeasured = -1;
constexpr qreal kDefaultAdvance = 1;

} // namespace

WrappedText::WrappedText(Measure measure) : measure_(std::move(measure)) {
    latinAdvances_.fill(kUnmeasured);
}

void WrappedText::setMeasure(Measure measure) {
    measure_ = std::move(measure);
    latinAdvances_.fill(kUnmeasured);
    otherAdvances_.clear();
    rewrap();
}

void WrappedText::setWrapWidth(qreal width) {
    if (width == wrapWidth_)
        return;
    wrapWidth_ = width;
    rewrap();
}

qreal WrappedText::advance(char16_t c) {
    if (c < latinAdvances_.size()) {
        qreal& cached = latinAdvances_[c];
        if (cached == kUnmeasured)
            cached = measure_ ? measure_(c) : kDefaultAdvance;
        return cached;
    }
    const auto found = otherAdvances_.constFind(c);
    if (found != otherAdvances_.constEnd())
        return *found;
    const qreal measured = measure_ ? measure_(c) : kDefaultAdvance;
    otherAdvances_.insert(c, measured);
    return measured;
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

void WrappedText::startLine(qint64 position) {
    lineStarts_.push_back(position);
    breakPosition_ = -1;
    widthAtBreak_ = 0;
}

void WrappedText::wrap(QStringView run, qint64 base) {
    for (qsizetype i = 0; i < run.size(); ++i) {
        const char16_t c = run[i].unicode();
        const qint64 position = base + i;
        if (c == u'\n') {
            startLine(position + 1);
            lineWidth_ = 0;
            continue;
        }
        const qreal width = advance(c);
        if (c == u' ') {
            lineWidth_ += width;
            breakPosition_ = position + 1;
            widthAtBreak_ = lineWidth_;
            continue;
        }
        if (lineWidth_ + width <= wrapWidth_ || position == lineStarts_.back()) {
            lineWidth_ += width;
            continue;
        }
        if (breakPosition_ > lineStarts_.back()) {
            // The word moves to a new line, leaving the spaces before it hanging.
            const qreal wordWidth = lineWidth_ - widthAtBreak_;
            startLine(breakPosition_);
            lineWidth_ = wordWidth;
            if (lineWidth_ + width <= wrapWidth_ || position == lineStarts_.back()) {
                lineWidth_ += width;
                continue;
            }
        }
        // A word wider than the line breaks before the character that does not fit.
        startLine(position);
        lineWidth_ = width;
    }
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
