#pragma once

#include <array>
#include <functional>
#include <vector>

#include <QHash>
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
    static constexpr int kChunkShift = 16;
    static constexpr qint64 kChunkChars = qint64(1) << kChunkShift;

    void store(QStringView piece);
    void wrap(QStringView run, qint64 base);
    void rewrap();
    void startLine(qint64 position);

    Measure measure_;
    qreal wrapWidth_ = 0;
    std::vector<QString> chunks_;
    qint64 size_ = 0;
    std::vector<qint64> lineStarts_{0};
    // State of the last line: its width so far, and the last point after a space where it
    // may break with the width of the line up to there.
    qreal lineWidth_ = 0;
    qint64 breakPosition_ = -1;
    qreal widthAtBreak_ = 0;
    std::array<qreal, 256> latinAdvances_;
    QHash<char16_t, qreal> otherAdvances_;
};

} // namespace keldora
