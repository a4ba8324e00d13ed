#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <QString>

#include "views/TrafficFormat.h"

namespace keldora {

class ByteStore;

// The text that one view shows of the bytes of a ByteStore (see byteText()), broken into
// visual lines of a given width. The text itself is never kept: any part of it is made again
// from the bytes when it is needed (the lines on screen, a selection), starting from the
// nearest of a bounded number of points where a line starts. Appending costs in proportion to
// the bytes appended; memory stays the same however many bytes the store holds.
//
// '\n' is a hard line break; otherwise lines break after a space, or anywhere in a word longer
// than the width; spaces at a line's end may hang past the width. A line holds at most
// kMaxLineChars characters, so that a run with no place to break (a flood of spaces, or of
// characters without width) stays cheap to show. Each UTF-16 unit counts as one character of
// its own width.
//
// Positions count the characters of the text since the store was last emptied. When the store
// drops its oldest bytes, the lines that showed them go: the text then starts at the first
// line start kept after them, and lines are counted from there.
class WrappedText {
public:
    // The advance of one character; asked once per character, then cached.
    using Measure = std::function<qreal(char16_t)>;
    static constexpr int kMaxLineChars = 1024;

    explicit WrappedText(Measure measure = {});
    ~WrappedText();

    // Each lays out the whole text again, at a cost in proportion to the bytes kept.
    void setSource(const ByteStore* store, TrafficKind kind);
    void setMeasure(Measure measure);
    void setWrapWidth(qreal width);
    qreal wrapWidth() const { return wrapWidth_; }
    TrafficKind kind() const { return kind_; }

    // Lays out `bytes`, which the store has just appended.
    void append(std::span<const std::uint8_t> bytes);
    // Starts over after the store was emptied.
    void clear();

    // The position of the first character shown, and the end of the text.
    qint64 firstPosition() const { return checkpoints_.front().position; }
    // The number the first line shown had when counted from the start; it grows as lines go.
    qint64 firstLineNumber() const { return checkpoints_.front().line; }
    qint64 size() const { return end_.position; }
    // The byte whose text starts the text shown.
    std::int64_t firstByte() const { return checkpoints_.front().slot / kSlotsPerByte; }

    qint64 lineCount() const { return end_.line - checkpoints_.front().line + 1; }
    struct Line {
        qint64 start = 0;
        qint64 end = 0;  // before its hard break, if it has one
        qint64 next = 0; // where the next line starts, or the end of the text
        QString text;    // the characters from start to end
    };
    // Up to `count` lines from `first` on.
    std::vector<Line> lines(qint64 first, qint64 count) const;
    qint64 lineStart(qint64 line) const;
    qint64 lineEnd(qint64 line) const;
    // The line holding a position; the end of the text belongs to the last line.
    qint64 lineAt(qint64 position) const;
    // The text between two positions, clamped to the text shown.
    QString mid(qint64 from, qint64 to) const;
    QString text() const { return mid(firstPosition(), size()); }

    qreal advance(char16_t c);

private:
    // Wrapping adds up advances as whole 1/64ths of a pixel, the unit fonts measure in:
    // integer sums are exact and quicker to build than floating-point ones.
    static constexpr qreal kUnitsPerPixel = 64;
    // A place in the bytes: byte * kSlotsPerByte + the index of a character of its text.
    static constexpr std::int64_t kSlotsPerByte = ByteText::kMaxLength;
    // Lines between two kept line starts at first; doubled whenever there are more than
    // kMaxCheckpoints of them, so that their memory stays bounded.
    static constexpr qint64 kFirstSpacing = 64;
    static constexpr std::size_t kMaxCheckpoints = std::size_t{1} << 15;
    static constexpr std::size_t kRecentStarts = 64;
    static constexpr std::size_t kReadBytes = 4096;

    struct ScanPoint {
        qint64 line = 0;
        qint64 position = 0;
        std::int64_t slot = 0;
    };
    // Where the wrapping stands: the line being filled, and the last point after a space
    // where it may break with the width and characters of the line up to there.
    struct WrapState {
        qint64 line = 0;
        qint64 lineStart = 0;
        std::int64_t lineStartSlot = 0;
        qint64 position = 0; // of the next character
        qint64 lineWidth = 0;
        int lineChars = 0;
        qint64 breakPosition = -1;
        std::int64_t breakSlot = 0;
        qint64 widthAtBreak = 0;
        int charsAtBreak = 0;
        bool afterCr = false;
    };
    // The text of one byte with the advances of its characters. A plain token is a word and
    // one space after it, which the wrapping may place in one step.
    struct ByteLayout {
        std::array<char16_t, ByteText::kMaxLength> chars{};
        std::array<qint64, ByteText::kMaxLength> units{};
        int length = 0;
        bool plainToken = false;
        qint64 wordUnits = 0;
        qint64 totalUnits = 0;
    };
    struct AppendSink;
    struct LinesSink;
    struct LineAtSink;

    template <typename Sink>
    void scan(WrapState& state, std::span<const std::uint8_t> bytes, std::int64_t firstByte,
              int firstIndex, Sink& sink) const;
    template <typename Sink>
    void feed(WrapState& state, char16_t c, qint64 units, std::int64_t slot, std::int64_t nextSlot,
              Sink& sink) const;
    template <typename Sink>
    void startLine(WrapState& state, qint64 position, std::int64_t slot, Sink& sink) const;
    // Wraps the stored bytes from a line start on until the sink has had enough.
    template <typename Sink> void rescan(const ScanPoint& from, Sink& sink) const;

    WrapState stateAt(const ScanPoint& point) const;
    const ScanPoint& pointForLine(qint64 line) const;
    const ScanPoint& pointForPosition(qint64 position) const;
    void noteLineStart(const ScanPoint& point);
    void forgetDropped();
    void prepareLayouts();
    void relayout();

    struct AdvancePage {
        AdvancePage();
        std::array<qreal, 256> widths;
        std::array<bool, 256> measured{};
    };

    Measure measure_;
    std::array<std::unique_ptr<AdvancePage>, 256> pages_;
    const ByteStore* store_ = nullptr;
    TrafficKind kind_ = TrafficKind::Characters;
    qreal wrapWidth_ = 0;
    qint64 wrapUnits_ = 0;
    std::array<ByteLayout, 256> layouts_;

    WrapState end_;
    std::int64_t endByte_ = 0;
    std::int64_t droppedBefore_ = 0;
    // Line starts every spacing_ lines; the first is where the text shown starts.
    std::deque<ScanPoint> checkpoints_{ScanPoint{}};
    qint64 spacing_ = kFirstSpacing;
    // The latest line starts, so that the lines at the end are quick to show.
    std::array<ScanPoint, kRecentStarts> recent_{};
    std::size_t recentCount_ = 0;
};

} // namespace keldora
