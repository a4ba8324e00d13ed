#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace keldora {

// The texts sent from the send field in this run, walked with Up and Down as a shell walks its
// history: Up from the text being typed shows the newest, Down past the newest gives the typed
// text back.
class SendHistory {
public:
    static constexpr qsizetype kLimit = 50;

    // A text that was sent; the oldest goes beyond kLimit, and the same text twice in a row is
    // kept once. The walk starts again below the newest.
    void add(const QString& text);
    // The text before the one shown; `shown` is what the field holds, kept while the walk
    // starts from the text being typed. None at the oldest.
    std::optional<QString> older(const QString& shown);
    // The text after the one shown, the typed text after the newest; none below it.
    std::optional<QString> newer();
    const QStringList& texts() const { return texts_; }

private:
    QStringList texts_;   // oldest first
    qsizetype place_ = 0; // the text shown; texts_.size(): the one being typed
    QString typed_;
};

} // namespace keldora
