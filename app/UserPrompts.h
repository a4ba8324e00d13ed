#pragma once

#include <QString>

class QWidget;

namespace keldora {

// Every message box of the program goes through this seam, so tests can answer them.
class UserPrompts {
public:
    virtual ~UserPrompts() = default;
    // A box with the error icon and one OK button. Non-empty `details` are offered under the
    // box's "Show Details…" button.
    virtual void showError(QWidget* parent, const QString& caption, const QString& text,
                           const QString& details) = 0;
    // A box with the error icon, Yes and No, Yes the default; true only for Yes. `details` as
    // for showError().
    virtual bool askYesNo(QWidget* parent, const QString& caption, const QString& text,
                          const QString& details) = 0;
    // A box with the information icon, the text, the address in a field where it can be
    // selected and copied, and one OK button.
    virtual void showAddress(QWidget* parent, const QString& caption, const QString& text,
                             const QString& address) = 0;
};

// The real boxes: modal, centred on `parent` (on the screen when it is hidden).
class MessageBoxPrompts final : public UserPrompts {
public:
    void showError(QWidget* parent, const QString& caption, const QString& text,
                   const QString& details) override;
    bool askYesNo(QWidget* parent, const QString& caption, const QString& text,
                  const QString& details) override;
    void showAddress(QWidget* parent, const QString& caption, const QString& text,
                     const QString& address) override;
};

} // namespace keldora
