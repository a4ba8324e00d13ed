#include "app/PageViewer.h"

#include <QTextBrowser>
#include <QVBoxLayout>

namespace {

constexpr QSize kInitialSize{680, 600};
const QString kTitle = QStringLiteral("Keldora help");

} // namespace

PageViewer::PageViewer(std::function<void(const QUrl&)> openOutside, QWidget* parent)
    : QWidget(parent, Qt::Window), browser_(new QTextBrowser(this)),
      openOutside_(std::move(openOutside)) {
    setObjectName(QStringLiteral("PageViewer"));
    setWindowTitle(kTitle);
    browser_->setObjectName(QStringLiteral("PageBrowser"));
    browser_->setReadOnly(true);
    // Every click comes to followLink, so that no address leaves through another door.
    browser_->setOpenLinks(false);
    browser_->setOpenExternalLinks(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(browser_);
    resize(kInitialSize);
    connect(browser_, &QTextBrowser::anchorClicked, this, &PageViewer::followLink);
    connect(browser_, &QTextBrowser::sourceChanged, this, [this] {
        const QString title = browser_->documentTitle();
        setWindowTitle(title.isEmpty() ? kTitle : title);
    });
}

void PageViewer::showPage(const QUrl& page) {
    browser_->setSource(page, QTextDocument::HtmlResource);
    show();
    raise();
    activateWindow();
}

QUrl PageViewer::page() const {
    return browser_->source();
}

void PageViewer::followLink(const QUrl& link) {
    const QUrl target = browser_->source().resolved(link);
    if (!target.isLocalFile()) {
        openOutside_(target);
        return;
    }
    // A link to a place in the page being shown only scrolls.
    if (target.adjusted(QUrl::RemoveFragment) ==
        browser_->source().adjusted(QUrl::RemoveFragment)) {
        browser_->scrollToAnchor(target.fragment());
        return;
    }
    browser_->setSource(target, QTextDocument::HtmlResource);
}
