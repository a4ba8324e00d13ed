#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>

class QTextBrowser;

// A read-only window of the program's own that shows the help pages it ships, for a desktop
// that cannot open them. Links between the pages and within a page are followed here; any
// other address goes to `openOutside`.
class PageViewer : public QWidget {
    Q_OBJECT

public:
    explicit PageViewer(std::function<void(const QUrl&)> openOutside, QWidget* parent = nullptr);

    // Shows the page (a local file) and brings the window to the front.
    void showPage(const QUrl& page);
    QUrl page() const;

    // Follows a link as a click on it in the page does.
    void followLink(const QUrl& link);

private:
    QTextBrowser* browser_ = nullptr;
    std::function<void(const QUrl&)> openOutside_;
};
