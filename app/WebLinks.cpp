// The two pictures open the device's own pages; the three link labels open outside pages.
#include "app/MainU.h"
#include "ui_MainU.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QIcon>
#include <QPixmap>
#include <QUrl>

#include "app/ErrorText.h"
#include "app/HelpPages.h"
#include "app/PageViewer.h"
#include "app/UserPrompts.h"

using namespace keldora;

namespace {

const QString kCom0comPage = QStringLiteral("https://com0com.sourceforge.net/");

// Built from the field as typed, even when it is empty; spaces at its ends are no part of
// the address.
QUrl devicePage(const QString& address, const QString& path) {
    return QUrl(QStringLiteral("http://") + address.trimmed() + path, QUrl::TolerantMode);
}

} // namespace

void TMainFrm::setUpLinks() {
    // The pictures are compiled into a static library, whose linker keeps them only when asked.
    Q_INIT_RESOURCE(keldora);
    ui->WebImg->setPixmap(QPixmap(QStringLiteral(":/icons/link.png")));
    ui->SettingsImg->setPixmap(QPixmap(QStringLiteral(":/icons/gear.png")));
    setWindowIcon(QIcon(QStringLiteral(":/icons/keldora.png")));
    if (!seams_.openUrl)
        seams_.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

void TMainFrm::openLink(const QUrl& url) {
    if (seams_.openUrl(url))
        return;
    // The shipped pages need no browser: they open in a window of our own.
    if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile()) {
        if (!pageViewer_)
            pageViewer_ = new PageViewer([this](const QUrl& link) { openAddress(link); }, this);
        pageViewer_->showPage(url);
        return;
    }
    showAddressBox(url);
}

void TMainFrm::openAddress(const QUrl& url) {
    if (!seams_.openUrl(url))
        showAddressBox(url);
}

void TMainFrm::showAddressBox(const QUrl& url) {
    const QString address = url.isLocalFile() ? url.toLocalFile() : url.toString();
    ++openBoxes_;
    seams_.prompts->showAddress(this, applicationTitle(QCoreApplication::applicationFilePath()),
                                QStringLiteral("No web browser could open this address. "
                                               "Copy it into one:"),
                                address);
    --openBoxes_;
}

void TMainFrm::SettingsImgClick() {
    openLink(devicePage(ui->IpEdt->text(), QStringLiteral("/set")));
}

void TMainFrm::WebImgClick() {
    openLink(devicePage(ui->IpEdt->text(), QStringLiteral("/")));
}

void TMainFrm::HardwareLblClick() {
    openLink(helpPageUrl(QCoreApplication::applicationDirPath(), kHelpPageFile));
}

void TMainFrm::com0comLblClick() {
    openLink(QUrl(kCom0comPage));
}

void TMainFrm::AboutLblClick() {
    openLink(helpPageUrl(QCoreApplication::applicationDirPath(), kAboutPageFile));
}
