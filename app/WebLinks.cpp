// The two pictures open the device's own pages and "Download com0com" the com0com project's
// page, through the desktop's opener; the help and about pages ship with the program and open
// in its own viewer.
#include "app/MainU.h"
#include "ui_MainU.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QUrl>

#include "app/ErrorText.h"
#include "app/HelpPages.h"
#include "app/PageViewer.h"
#include "app/UrlOpener.h"
#include "app/UserPrompts.h"

using namespace keldora;

namespace {

const QString kCom0comPage = QStringLiteral("https://com0com.sourceforge.net/");

// Built from the field as typed, even when it is empty; spaces at its ends are no part of
// the address.
QUrl devicePage(const QString& address, const QString& path) {
    return {QStringLiteral("http://") + address.trimmed() + path, QUrl::TolerantMode};
}

} // namespace

void TMainFrm::setUpLinks() {
    // The pictures are compiled into a static library, whose linker keeps them only when asked.
    Q_INIT_RESOURCE(keldora);
    ui->WebImg->setPixmap(QPixmap(QStringLiteral(":/icons/link.png")));
    ui->SettingsImg->setPixmap(QPixmap(QStringLiteral(":/icons/gear.png")));
    setWindowIcon(QIcon(QStringLiteral(":/icons/keldora.png")));
    if (!seams_.openUrl) {
        auto* opener = new UrlOpener(this);
        seams_.openUrl = [this, opener](const QUrl& url, std::function<void(bool)> told) {
            opener->open(url, winId(), std::move(told));
        };
    }
    connect(ui->WebImg, &LinkLabel::activated, this,
            [this] { guarded([this] { WebImgClick(); }); });
    connect(ui->SettingsImg, &LinkLabel::activated, this,
            [this] { guarded([this] { SettingsImgClick(); }); });
    connect(ui->AboutLbl, &LinkLabel::activated, this,
            [this] { guarded([this] { AboutLblClick(); }); });
    connect(ui->com0comLbl, &LinkLabel::activated, this,
            [this] { guarded([this] { com0comLblClick(); }); });
    connect(ui->HardwareLbl, &LinkLabel::activated, this,
            [this] { guarded([this] { HardwareLblClick(); }); });
}

void TMainFrm::openAddress(const QUrl& url) {
    // The answer comes later, from the event loop: the window may be closing by then.
    seams_.openUrl(url, [window = QPointer<TMainFrm>(this), url](bool opened) {
        if (!opened && window)
            window->guarded([&] { window->showAddressBox(url); });
    });
}

void TMainFrm::showShippedPage(const QString& fileName) {
    // Our own pages need no browser, and a desktop without one may open them as text.
    const QUrl page = helpPageUrl(QCoreApplication::applicationDirPath(), fileName);
    if (!QFileInfo(page.toLocalFile()).isFile()) {
        showAddressBox(page);
        return;
    }
    if (!pageViewer_)
        pageViewer_ = new PageViewer([this](const QUrl& link) { openAddress(link); }, this);
    pageViewer_->showPage(page);
}

void TMainFrm::showAddressBox(const QUrl& url) {
    const QString address = url.isLocalFile() ? url.toLocalFile() : url.toString();
    seams_.prompts->showAddress(this, applicationTitle(QCoreApplication::applicationFilePath()),
                                QStringLiteral("No web browser could open this address. "
                                               "Copy it into one:"),
                                address);
}

void TMainFrm::SettingsImgClick() {
    openAddress(devicePage(ui->IpEdt->text(), QStringLiteral("/set")));
}

void TMainFrm::WebImgClick() {
    openAddress(devicePage(ui->IpEdt->text(), QStringLiteral("/")));
}

void TMainFrm::HardwareLblClick() {
    showShippedPage(kHelpPageFile);
}

void TMainFrm::com0comLblClick() {
    openAddress(QUrl(kCom0comPage));
}

void TMainFrm::AboutLblClick() {
    showShippedPage(kAboutPageFile);
}
