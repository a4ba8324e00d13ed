#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include <QString>
#include <QStringView>

namespace keldora {

// A growing text broken into visual lines of a given width. Appending costs in proportion to
// the appended text: the text is kept in fixed-size chunks and only the last line is wrapped
// further. '\n' is a hard line break; otherwise lines break after a space, or anywhere in a
// word longer than the width; spaces at a line's end may hang past the width. Each UTF-16
// unit counts as one character of its own width.
class WrappedText {
public:
    // The advance of one character; asked once per character, then cached.
    using Measure = std::function<qreal(char16_t)>;

    explicit WrappedText(Measure measure = {});

    // Both re-wrap the whole text, at a cost in proportion to its size.
    void setMeasure(Measure measure);
    void setWrapWidth(qreal width);
    qreal wrapWidth() const { return wrapWidth_; }

    void append(QStringView piece);
    void clear();

    qint64 size() const { return size_; }
    QChar at(qint64 position) const;
    QString mid(qint64 from, qint64 to) const;
    QString text() const { return mid(0, size_); }

    qsizetype lineCount() const { return static_cast<qsizetype>(lineStarts_.size()); }
    qint64 lineStart(qsizetype line) const { return lineStarts_[static_cast<std::size_t>(line)]; }
    // The end of a line's characters, before its hard break if it has one.
    qint64 lineEnd(qsizetype line) const;
    // The line holding a position; the end of the text belongs to the last line.
    qsizetype lineAt(qint64 position) const;

    qreal advance(char16_t c);

private:
    // Wrapping adds up advances as whole 1/64ths of a pixel, the unit fonts measure in:
    // integer sums are exact and quicker to build than floating-point ones.
    static constexpr qreal kUnitsPerPixel = 64;
    static constexpr qint64 kUnmeasuredUnits = -1;
    static constexpr std::size_t kPageSize = 256; // characters per page of advances

    // The advances of the characters that share a high byte, kept once one of them is measured.
    struct AdvancePage {
        AdvancePage();
        std::array<qreal, kPageSize> widths;
        // Negative where the wrapping loop must take the long way: not yet measured, or '\n'.
        std::array<qint64, kPageSize> units;
        std::array<bool, kPageSize> measured{};
    };

    static constexpr int kChunkShift = 16;
    static constexpr qint64 kChunkChars = qint64(1) << kChunkShift;

    AdvancePage& measure(char16_t c);
    qint64 unitsOf(char16_t c);
    void forgetAdvances();
    void store(QStringView piece);
    void wrap(QStringView run, qint64 base);
    void rewrap();

    Measure measure_;
    qreal wrapWidth_ = 0;
    std::vector<QString> chunks_;
    qint64 size_ = 0;
    std::vector<qint64> lineStarts_{0};
    // State of the last line, in units: its width so far, and the last point after a space
    // where it may break with the width of the line up to there.
    qint64 lineWidth_ = 0;
    qint64 breakPosition_ = -1;
    qint64 widthAtBreak_ = 0;
    std::array<std::unique_ptr<AdvancePage>, kPageSize> pages_;
    // Each page's units by high byte, a shared page of unmeasured ones where none is kept yet,
    // so that the wrapping loop looks every character up the same way.
    std::array<const qint64*, kPageSize> unitPages_;
};

} // namespace keldora
