/*
 * Wraps the text of a store's bytes into lines without keeping that text. One scan serves every
 * purpose through different sinks: it counts lines as bytes are appended and later finds or
 * rebuilds some of them, so both break at the same places. What is kept is a sparse list of line
 * starts and a ring of recent ones, and a query resumes from a start before its target. Each start
 * holds a line number, a text position and a slot: the byte's number times kSlotsPerByte plus a
 * character's index in that byte's text. New sources, widths or wrap widths force a full relayout.
 */
#include "views/WrappedText.h"

#include <algorithm>
#include <cmath>

#include "views/ByteStore.h"

namespace keldora {
namespace {

constexpr qreal kDefaultAdvance = 1;

} // namespace

// Records the line starts of appended text.
struct WrappedText::AppendSink {
    WrappedText& text;
    void characters(const char16_t* /*chars*/, int /*count*/, qint64 /*position*/) {}
    void lineStarted(const ScanPoint& start) { text.noteLineStart(start); }
    // Appending has to take in every byte, so its scan is not cut short.
    static constexpr bool done() { return false; }
};

// Collects the lines [first, stop) and the start of line `stop`.
struct WrappedText::LinesSink {
    qint64 first = 0;
    qint64 stop = 0;
    std::vector<qint64> starts;
    QString chars; // from position base on
    qint64 base = -1;

    // When a word moves to the next line, that line's start is reported after some of its
    // characters. They are therefore gathered before it is known whether they are wanted, and
    // lineStarted() cuts off the surplus.
    void characters(const char16_t* c, int count, qint64 position) {
        if (base < 0)
            base = position;
        chars.append(reinterpret_cast<const QChar*>(c), count);
    }
    // Until the first wanted line has started, each start moves base up and discards what came
    // before. If "aa bb" begins at 20 and "bb" moves to the wanted line, the start is 23: three
    // characters are removed and base becomes 23.
    void lineStarted(const ScanPoint& start) {
        // Characters before the line that starts now belong to lines that are not wanted.
        if (start.line <= first && base >= 0 && start.position > base) {
            chars.remove(
                0, static_cast<qsizetype>(std::min<qint64>(start.position - base, chars.size())));
            base = start.position;
        }
        if (start.line <= first)
            base = std::max(base, start.position);
        if (start.line >= first && start.line <= stop)
            starts.push_back(start.position);
    }
    bool done() const { return static_cast<qint64>(starts.size()) > stop - first; }
};

// Finds the line that holds a position.
struct WrappedText::LineAtSink {
    qint64 position = 0;
    qint64 line = 0;
    bool passed = false;

    void characters(const char16_t* /*chars*/, int /*count*/, qint64 /*position*/) {}
    // Starts arrive in rising order, so the last one that is not past the position names its line.
    // A position equal to a start belongs to the line that begins there.
    void lineStarted(const ScanPoint& start) {
        if (start.position > position)
            passed = true;
        else
            line = start.line;
    }
    bool done() const { return passed; }
};

WrappedText::AdvancePage::AdvancePage() {
    widths.fill(0);
}

WrappedText::WrappedText(Measure measure) : measure_(std::move(measure)) {
    prepareLayouts();
}

WrappedText::~WrappedText() = default;

// Text position 0 is given to the oldest byte the store holds, and lines count from there. The
// layouts are prepared before relayout(), which scans with them.
void WrappedText::setSource(const ByteStore* store, TrafficKind kind) {
    store_ = store;
    kind_ = kind;
    checkpoints_.assign(1, ScanPoint{0, 0, store_ ? store_->begin() * kSlotsPerByte : 0});
    prepareLayouts();
    relayout();
}

// The cached widths go first, then the layouts made from them, then the lines; in another order
// old widths would survive in the result.
void WrappedText::setMeasure(Measure measure) {
    measure_ = std::move(measure);
    for (std::unique_ptr<AdvancePage>& page : pages_)
        page.reset();
    prepareLayouts();
    relayout();
}

void WrappedText::setWrapWidth(qreal width) {
    if (width == wrapWidth_)
        return;
    wrapWidth_ = width;
    // Rounded down, so that the limit in units does not exceed the width in pixels.
    wrapUnits_ = static_cast<qint64>(std::floor(wrapWidth_ * kUnitsPerPixel));
    relayout();
}

// Measures a character once and remembers it until setMeasure() clears the pages. The high byte
// picks a page, made on first use, and the low byte a place in it: U+240D is place 0x0D of page
// 0x24. Without a measure each character is 1 wide.
qreal WrappedText::advance(char16_t c) {
    std::unique_ptr<AdvancePage>& page = pages_[c >> 8];
    if (!page)
        page = std::make_unique<AdvancePage>();
    const std::size_t at = c & 0xFF;
    if (!page->measured[at]) {
        page->measured[at] = true;
        page->widths[at] = measure_ ? measure_(c) : kDefaultAdvance;
    }
    return page->widths[at];
}

// Works out the characters and widths for all 256 byte values in advance, so that scan() needs a
// table lookup per byte. The table depends on kind_ and on the measure, and has to be made again
// when either changes.
void WrappedText::prepareLayouts() {
    for (int value = 0; value < 256; ++value) {
        const ByteText& text = byteText(kind_, static_cast<std::uint8_t>(value));
        ByteLayout& layout = layouts_[static_cast<std::size_t>(value)];
        layout = ByteLayout{};
        layout.length = text.length;
        int spaces = 0;
        bool hasBreak = false;
        for (int i = 0; i < text.length; ++i) {
            const char16_t c = text.chars[static_cast<std::size_t>(i)];
            layout.chars[static_cast<std::size_t>(i)] = c;
            // Whole units give the same sum in whatever order they are added. That lets scan() add
            // a token in one go and arrive at the width that feed() reaches character by
            // character.
            const qint64 units = std::max<qint64>(0, std::llround(advance(c) * kUnitsPerPixel));
            layout.units[static_cast<std::size_t>(i)] = units;
            layout.totalUnits += units;
            spaces += c == u' ';
            hasBreak = hasBreak || c == u'\n';
            if (c != u' ')
                layout.wordUnits += units;
        }
        // A text such as "41 ", whose one space is at its end and which holds no line break, can
        // be placed as a single word.
        layout.plainToken = text.length >= 2 && !hasBreak && spaces == 1 &&
                            text.chars[static_cast<std::size_t>(text.length - 1)] == u' ';
    }
}

// Begins again at byte 0 and position 0, as for an emptied store. The source, the widths and the
// wrap width stay, so append() can go on directly.
void WrappedText::clear() {
    checkpoints_.assign(1, ScanPoint{});
    spacing_ = kFirstSpacing;
    recentCount_ = 0;
    end_ = WrapState{};
    endByte_ = 0;
    droppedBefore_ = 0;
}

void WrappedText::relayout() {
    // Lines are counted again from the first line shown, which keeps its position.
    const ScanPoint first{0, checkpoints_.front().position, checkpoints_.front().slot};
    checkpoints_.assign(1, first);
    spacing_ = kFirstSpacing;
    recentCount_ = 0;
    end_ = stateAt(first);
    endByte_ = first.slot / kSlotsPerByte;
    if (!store_)
        return;
    droppedBefore_ = store_->begin();
    AppendSink sink{*this};
    std::array<std::uint8_t, kReadBytes> buffer{};
    // The first line may begin inside the text of a byte, where a long word was broken. The first
    // chunk starts at that character, later ones at the beginning of a byte.
    int index = static_cast<int>(first.slot % kSlotsPerByte);
    while (endByte_ < store_->end()) {
        const auto count =
            static_cast<std::size_t>(std::min<std::int64_t>(kReadBytes, store_->end() - endByte_));
        const std::span<std::uint8_t> bytes = std::span(buffer).first(count);
        if (!store_->read(endByte_, bytes))
            break;
        scan(end_, bytes, endByte_, index, sink);
        index = 0;
        endByte_ += static_cast<std::int64_t>(count);
    }
}

// The bytes must be the ones that follow endByte_, because slots are derived from it; a gap would
// give later lines the wrong bytes. forgetDropped() comes last since it chooses among the line
// starts this scan has noted.
void WrappedText::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return;
    AppendSink sink{*this};
    scan(end_, bytes, endByte_, 0, sink);
    endByte_ += static_cast<std::int64_t>(bytes.size());
    forgetDropped();
}

// Each start enters the ring and overwrites the oldest there. One that lies at least spacing_
// lines after the last checkpoint becomes a checkpoint too.
void WrappedText::noteLineStart(const ScanPoint& point) {
    recent_[recentCount_++ % kRecentStarts] = point;
    if (point.line - checkpoints_.back().line < spacing_)
        return;
    checkpoints_.push_back(point);
    if (checkpoints_.size() <= kMaxCheckpoints)
        return;
    spacing_ *= 2;
    std::deque<ScanPoint> thinned{checkpoints_.front()};
    for (const ScanPoint& kept : checkpoints_) {
        if (kept.line - thinned.back().line >= spacing_)
            thinned.push_back(kept);
    }
    checkpoints_.swap(thinned);
}

// Moves the first line shown to the earliest known line start that can still be used, after the
// store has let go of old bytes. Kept bytes before that start are no longer shown, because no
// known line begins among them.
void WrappedText::forgetDropped() {
    if (!store_ || store_->begin() <= droppedBefore_)
        return;
    droppedBefore_ = store_->begin();
    // A line start stays usable while the byte before it is kept: a character view needs it
    // to tell whether an LF follows a CR.
    const auto kept = [this](const ScanPoint& point) {
        return point.slot / kSlotsPerByte > droppedBefore_;
    };
    // Looks for the earliest usable start in the line being filled and in the ring; checkpoints
    // are compared below, once the unusable ones are gone.
    ScanPoint first{end_.line, end_.lineStart, end_.lineStartSlot};
    bool found = kept(first);
    for (std::size_t i = 0; i < std::min(recentCount_, kRecentStarts); ++i) {
        const ScanPoint& point = recent_[i];
        if (kept(point) && point.line >= checkpoints_.front().line &&
            (!found || point.line < first.line)) {
            first = point;
            found = true;
        }
    }
    while (!checkpoints_.empty() && !kept(checkpoints_.front()))
        checkpoints_.pop_front();
    // The front checkpoint is earlier than the other candidates, or the sole usable one, so it can
    // serve as the first line just as it is.
    if (!checkpoints_.empty() && (!found || checkpoints_.front().line < first.line))
        return;
    if (!found) {
        // Not even the line being filled is kept from its start: the next byte starts a line.
        ++end_.line;
        // The fields are set as for a fresh line, but position and line number count on. Positions
        // held by callers, such as a selection, therefore keep their meaning.
        end_.lineStart = end_.position;
        end_.lineStartSlot = endByte_ * kSlotsPerByte;
        end_.lineWidth = 0;
        end_.lineChars = 0;
        end_.breakPosition = -1;
        end_.widthAtBreak = 0;
        end_.charsAtBreak = 0;
        first = ScanPoint{end_.line, end_.lineStart, end_.lineStartSlot};
    }
    // The binary searches need checkpoints_ sorted, and its front has to be the first line shown,
    // since line numbers given to callers are counted from it. Starts up to the new first line are
    // removed before it goes in.
    while (!checkpoints_.empty() && checkpoints_.front().line <= first.line)
        checkpoints_.pop_front();
    checkpoints_.push_front(first);
}

// Leaves lineWidth and lineChars to the caller, because a word carried over brings its own values.
// A breakPosition of -1 means that the new line has no space to break at yet.
template <typename Sink>
Q_ALWAYS_INLINE void WrappedText::startLine(WrapState& state, qint64 position, std::int64_t slot,
                                            Sink& sink) const {
    ++state.line;
    state.lineStart = position;
    state.lineStartSlot = slot;
    state.breakPosition = -1;
    state.widthAtBreak = 0;
    state.charsAtBreak = 0;
    sink.lineStarted(ScanPoint{state.line, position, slot});
}

// Places one character and starts new lines as needed. slot says where the character comes from
// and nextSlot where the one after it does, so a line that begins after this character is recorded
// with nextSlot.
template <typename Sink>
Q_ALWAYS_INLINE void WrappedText::feed(WrapState& state, char16_t c, qint64 units,
                                       std::int64_t slot, std::int64_t nextSlot, Sink& sink) const {
    const qint64 position = state.position++;
    // Cuts a line at kMaxLineChars characters. Spaces count as well, so a long run of them, which
    // always fits by width, ends here too.
    if (state.lineChars >= kMaxLineChars) {
        startLine(state, position, slot, sink);
        state.lineWidth = 0;
        state.lineChars = 0;
    }
    sink.characters(&c, 1, position);
    if (c == u'\n') {
        startLine(state, position + 1, nextSlot, sink);
        state.lineWidth = 0;
        state.lineChars = 0;
        return;
    }
    ++state.lineChars;
    if (c == u' ') {
        // Spaces always fit: they may hang past the end of the line.
        state.lineWidth += units;
        state.breakPosition = position + 1;
        state.breakSlot = nextSlot;
        state.widthAtBreak = state.lineWidth;
        state.charsAtBreak = state.lineChars;
        return;
    }
    // The first character of a line is placed even if it is wider than the line; otherwise it
    // would open a second line at the same position and leave an empty one behind.
    if (state.lineWidth + units <= wrapUnits_ || position == state.lineStart) {
        state.lineWidth += units;
        return;
    }
    if (state.breakPosition > state.lineStart) {
        // The word moves to a new line, leaving the spaces before it hanging.
        const qint64 wordWidth = state.lineWidth - state.widthAtBreak;
        // Both values are taken before startLine() clears the break. With 1 unit per character, a
        // width of 10 and "aaaa bbbbbb", the last b, at position 10, does not fit. The break is at
        // 5, so the word so far is 10 - 5 = 5 wide and has 11 - 1 - 5 = 5 characters, the 1 being
        // the current b, already counted. The new line starts at 5 and is 6 wide with the b.
        const int wordChars = state.lineChars - 1 - state.charsAtBreak;
        startLine(state, state.breakPosition, state.breakSlot, sink);
        state.lineWidth = wordWidth;
        state.lineChars = wordChars + 1;
        if (state.lineWidth + units <= wrapUnits_ || position == state.lineStart) {
            state.lineWidth += units;
            return;
        }
    }
    // A word wider than the line breaks before the character that does not fit.
    startLine(state, position, slot, sink);
    state.lineWidth = units;
    state.lineChars = 1;
}

// Carries the wrapping state over the given bytes and writes it back at the end, so that calls can
// follow one another chunk by chunk. firstIndex applies to the first byte alone. The sink is asked
// between bytes whether it is done, so it can receive a little more than it wants.
template <typename Sink>
void WrappedText::scan(WrapState& wrapState, std::span<const std::uint8_t> bytes,
                       std::int64_t firstByte, int firstIndex, Sink& sink) const {
    // The state lives in a local while the loop runs: it runs once for every byte appended.
    WrapState state = wrapState;
    const bool characterView = kind_ == TrafficKind::Characters;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t value = bytes[i];
        const std::int64_t byte = firstByte + static_cast<std::int64_t>(i);
        const std::int64_t slot = byte * kSlotsPerByte;
        const int from = i == 0 ? firstIndex : 0;
        if (characterView) {
            // The LF of a CR LF pair shows nothing: the CR made the line break.
            const bool skip = state.afterCr && value == '\n';
            // A skipped LF clears the flag, so in CR LF LF the second LF is laid out on its own.
            state.afterCr = value == '\r';
            if (skip)
                continue;
        }
        const ByteLayout& layout = layouts_[value];
        // Hex and decimal tokens are placed whole when they fit, which is nearly always;
        // the result is the same as placing their characters one by one.
        if (layout.plainToken && from == 0 && state.lineChars + layout.length <= kMaxLineChars) {
            // The trailing space may hang, so the word alone has to fit. With 1 unit per character
            // and tokens of two digits and a space, three tokens fill 9. At a width of 11 a fourth
            // fits, as 9 + 2 = 11, and its space hangs; at 10 it starts a new line.
            bool fits = state.lineWidth + layout.wordUnits <= wrapUnits_;
            if (!fits && state.breakPosition > state.lineStart && layout.wordUnits <= wrapUnits_) {
                startLine(state, state.position, slot, sink);
                state.lineWidth = 0;
                state.lineChars = 0;
                fits = true;
            }
            if (fits) {
                sink.characters(layout.chars.data(), layout.length, state.position);
                state.position += layout.length;
                state.lineWidth += layout.totalUnits;
                state.lineChars += layout.length;
                state.breakPosition = state.position;
                state.breakSlot = slot + kSlotsPerByte;
                state.widthAtBreak = state.lineWidth;
                state.charsAtBreak = state.lineChars;
                if (sink.done())
                    break;
                continue;
            }
        }
        // Handles what cannot be placed whole: words wider than the line, tokens that would cross
        // kMaxLineChars, a scan that begins inside a byte's text, and texts that are not plain
        // tokens.
        for (int k = from; k < layout.length; ++k) {
            // After the last character of a byte the next slot is the first one of the following
            // byte, as most texts do not use all the slots of their byte.
            const std::int64_t nextSlot =
                k + 1 < layout.length ? slot + k + 1 : slot + kSlotsPerByte;
            feed(state, layout.chars[static_cast<std::size_t>(k)],
                 layout.units[static_cast<std::size_t>(k)], slot + k, nextSlot, sink);
        }
        if (sink.done())
            break;
    }
    wrapState = state;
}

// Rebuilds the wrapping state at a line start, where no width or break is carried over. The one
// thing to recover is a CR just before: the line it ends is followed by a start at the next byte,
// and if that is an LF, the scan has to skip it. A start inside a byte's text cannot be such a
// case.
WrappedText::WrapState WrappedText::stateAt(const ScanPoint& point) const {
    WrapState state;
    state.line = point.line;
    state.lineStart = point.position;
    state.lineStartSlot = point.slot;
    state.position = point.position;
    const std::int64_t byte = point.slot / kSlotsPerByte;
    if (kind_ == TrafficKind::Characters && point.slot % kSlotsPerByte == 0 && store_ &&
        byte > store_->begin())
        state.afterCr = store_->at(byte - 1) == std::uint8_t{'\r'};
    return state;
}

// Runs the scan again from a known line start over bytes read from the store. scan() reports the
// starts it comes upon, so the one it sets out from is reported here first.
template <typename Sink> void WrappedText::rescan(const ScanPoint& from, Sink& sink) const {
    WrapState state = stateAt(from);
    sink.lineStarted(from);
    if (!store_)
        return;
    std::array<std::uint8_t, kReadBytes> buffer{};
    std::int64_t byte = from.slot / kSlotsPerByte;
    int index = static_cast<int>(from.slot % kSlotsPerByte);
    // Ends at endByte_ and not at the store's end: the store may already hold bytes that have not
    // been given to append().
    while (byte < endByte_ && !sink.done()) {
        const auto count =
            static_cast<std::size_t>(std::min<std::int64_t>(kReadBytes, endByte_ - byte));
        const std::span<std::uint8_t> bytes = std::span(buffer).first(count);
        if (!store_->read(byte, bytes))
            return;
        scan(state, bytes, byte, index, sink);
        index = 0;
        byte += static_cast<std::int64_t>(count);
    }
}

// Near the end of the text the ring usually has a closer start than the checkpoints, which
// shortens the scan. The line must not lie before the first checkpoint, or std::prev() would step
// out of the list; lines() ensures this by adding to that checkpoint's line.
const WrappedText::ScanPoint& WrappedText::pointForLine(qint64 line) const {
    const auto after =
        std::upper_bound(checkpoints_.begin(), checkpoints_.end(), line,
                         [](qint64 wanted, const ScanPoint& point) { return wanted < point.line; });
    const ScanPoint* best = &*std::prev(after);
    for (std::size_t i = 0; i < std::min(recentCount_, kRecentStarts); ++i) {
        const ScanPoint& point = recent_[i];
        if (point.line <= line && point.line > best->line)
            best = &point;
    }
    return *best;
}

// A position before the first checkpoint falls back to that checkpoint. The ring may still hold
// starts of lines that were dropped, and the test on the line number leaves them out.
const WrappedText::ScanPoint& WrappedText::pointForPosition(qint64 position) const {
    const auto after = std::upper_bound(
        checkpoints_.begin(), checkpoints_.end(), position,
        [](qint64 wanted, const ScanPoint& point) { return wanted < point.position; });
    const ScanPoint* best =
        after == checkpoints_.begin() ? &checkpoints_.front() : &*std::prev(after);
    for (std::size_t i = 0; i < std::min(recentCount_, kRecentStarts); ++i) {
        const ScanPoint& point = recent_[i];
        if (point.position <= position && point.position > best->position &&
            point.line >= checkpoints_.front().line)
            best = &point;
    }
    return *best;
}

// first counts from the first line shown; the scan works with running numbers, which are not reset
// when lines are dropped, so the front checkpoint's number is added. A range that reaches past the
// last line is shortened, and an empty one returns nothing.
std::vector<WrappedText::Line> WrappedText::lines(qint64 first, qint64 count) const {
    first = std::max<qint64>(0, first);
    count = std::min(count, lineCount() - first);
    if (count <= 0)
        return {};
    const qint64 line = checkpoints_.front().line + first;
    LinesSink sink;
    sink.first = line;
    sink.stop = line + count;
    rescan(pointForLine(line), sink);

    std::vector<Line> result;
    result.reserve(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < sink.starts.size() && static_cast<qint64>(i) < count; ++i) {
        Line shown;
        shown.start = sink.starts[i];
        // The last line of the text has no start after it and ends where the text ends. It holds
        // no line break, since that would have started another line.
        const bool last = i + 1 >= sink.starts.size();
        shown.next = last ? end_.position : sink.starts[i + 1];
        shown.end = shown.next;
        const qint64 base = sink.base < 0 ? shown.start : sink.base;
        // A line break is part of the line up to next but not up to end. With a start and base of
        // 10, a next of 14 and "abc\n", the character at 14 - 1 - 10 = 3 is the break, so end is
        // 13 and the text is "abc".
        if (!last && shown.next > shown.start &&
            sink.chars.at(static_cast<qsizetype>(shown.next - 1 - base)) == u'\n')
            shown.end = shown.next - 1;
        shown.text = sink.chars.mid(static_cast<qsizetype>(shown.start - base),
                                    static_cast<qsizetype>(shown.end - shown.start));
        result.push_back(std::move(shown));
    }
    return result;
}

// A line past the last one gives the end of the text.
qint64 WrappedText::lineStart(qint64 line) const {
    const std::vector<Line> found = lines(line, 1);
    return found.empty() ? end_.position : found.front().start;
}

qint64 WrappedText::lineEnd(qint64 line) const {
    const std::vector<Line> found = lines(line, 1);
    return found.empty() ? end_.position : found.front().end;
}

// Positions outside the text are clamped to it, and the result counts from the first line shown,
// as lines() expects.
qint64 WrappedText::lineAt(qint64 position) const {
    position = std::clamp(position, firstPosition(), end_.position);
    LineAtSink sink;
    sink.position = position;
    rescan(pointForPosition(position), sink);
    return sink.line - checkpoints_.front().line;
}

// Walks the bytes from the nearest line start and copies the characters between from and to.
// Wrapping adds no characters, so no widths are needed, but characters have to be counted just as
// scan() counts them; afterCr is passed along for the LF of a CR LF pair.
QString WrappedText::mid(qint64 from, qint64 to) const {
    from = std::clamp(from, firstPosition(), end_.position);
    to = std::clamp(to, from, end_.position);
    QString result;
    if (from == to || !store_)
        return result;
    result.reserve(static_cast<qsizetype>(to - from));
    const ScanPoint& point = pointForPosition(from);
    WrapState state = stateAt(point);
    qint64 position = point.position;
    std::int64_t byte = point.slot / kSlotsPerByte;
    int index = static_cast<int>(point.slot % kSlotsPerByte);
    bool afterCr = state.afterCr;
    std::array<std::uint8_t, kReadBytes> buffer{};
    while (position < to && byte < endByte_) {
        const auto count =
            static_cast<std::size_t>(std::min<std::int64_t>(kReadBytes, endByte_ - byte));
        if (!store_->read(byte, std::span(buffer).first(count)))
            break;
        for (std::size_t i = 0; i < count && position < to; ++i) {
            const std::uint8_t value = buffer[i];
            const ByteText& text = byteText(kind_, value, afterCr);
            afterCr = kind_ == TrafficKind::Characters && value == '\r';
            // Characters before from are counted but not copied, because the walk sets out from
            // the start of a line.
            for (int k = index; k < text.length && position < to; ++k, ++position) {
                if (position >= from)
                    result.append(QChar(text.chars[static_cast<std::size_t>(k)]));
            }
            index = 0;
        }
        byte += static_cast<std::int64_t>(count);
    }
    return result;
}

} // namespace keldora
