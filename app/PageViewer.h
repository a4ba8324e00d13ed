#pragma once

#include <QRect>
#include <QUrl>
#include <QWidget>

#include <functional>

class QTextBrowser;

// A read-only window of the program's own that shows the help pages it ships, for a desktop
// that cannot open them. Links between the pages and within a page are followed here; any
// other address goes to `openOutside`. It opens centred on the window it belongs to and closes
// with Esc or Ctrl+W.
class PageViewer : public QWidget {
    Q_OBJECT

public:
    explicit PageViewer(std::function<void(const QUrl&)> openOutside, QWidget* parent = nullptr);

    // Shows the page (a local file) and brings the window to the front; a viewer that was
    // hidden opens centred on its owner.
    void showPage(const QUrl& page);
    QUrl page() const;

    // Follows a link as a click on it in the page does.
    void followLink(const QUrl& link);

    // The place of a window of `size` centred on `owner`, moved as little as needed to lie
    // within `available` (the screen's free area) where it fits.
    static QRect centredPlace(const QRect& owner, const QSize& size, const QRect& available);

private:
    void placeOverOwner();

    QTextBrowser* browser_ = nullptr;
    std::function<void(const QUrl&)> openOutside_;
};
