#include "app/PageViewer.h"

#include <QAction>
#include <QKeySequence>
#include <QScreen>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <algorithm>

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
    auto* closeAction = new QAction(this);
    closeAction->setShortcuts(
        {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::ControlModifier | Qt::Key_W)});
    closeAction->setShortcutContext(Qt::WindowShortcut);
    connect(closeAction, &QAction::triggered, this, &QWidget::close);
    addAction(closeAction);
    connect(browser_, &QTextBrowser::sourceChanged, this, [this] {
        const QString title = browser_->documentTitle();
        setWindowTitle(title.isEmpty() ? kTitle : title);
    });
}

void PageViewer::showPage(const QUrl& page) {
    browser_->setSource(page, QTextDocument::HtmlResource);
    if (!isVisible())
        placeOverOwner();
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

QRect PageViewer::centredPlace(const QRect& owner, const QSize& size, const QRect& available) {
    QRect place(QPoint(), size);
    place.moveCenter(owner.center());
    if (available.isEmpty())
        return place;
    // Where it is wider or taller than the screen, its top left corner stays on the screen.
    place.moveLeft(
        std::max(available.left(), std::min(place.left(), available.right() + 1 - place.width())));
    place.moveTop(
        std::max(available.top(), std::min(place.top(), available.bottom() + 1 - place.height())));
    return place;
}

void PageViewer::placeOverOwner() {
    const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    if (owner == nullptr || !owner->isVisible())
        return;
    const QScreen* display = owner->screen();
    move(centredPlace(owner->frameGeometry(), size(),
                      display ? display->availableGeometry() : QRect())
             .topLeft());
}
