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
#include "platform/VirtualPort.h"

using namespace keldora;

namespace {

const QString kCom0comPage = QStringLiteral("https://com0com.sourceforge.net/");

// Built from the field as typed, even when it is empty; spaces at its ends are no part of
// the address. Text, not a QUrl: a space inside makes no valid URL, and the address still
// reaches the opener and the box as typed.
QString devicePage(const QString& address, const QString& path) {
    return QStringLiteral("http://") + address.trimmed() + path;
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
        seams_.openUrl = [this, opener](const QString& address, std::function<void(bool)> told) {
            opener->open(address, winId(), std::move(told));
        };
    }
    // Where Keldora makes a virtual port of its own, that is the answer the note's com0com gives
    // on Windows.
    if (virtualPortAvailable()) {
        const QString tip = QStringLiteral(
            "On this system no com0com is needed: choose \"Keldora virtual port\" in the Serial "
            "Port list and Keldora makes the virtual port itself at Connect.");
        ui->NoteLbl->setToolTip(tip);
        ui->com0comLbl->setToolTip(tip);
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
    openAddress(QString::fromLatin1(url.toEncoded()),
                url.isLocalFile() ? url.toLocalFile() : url.toString());
}

void TMainFrm::openAddress(const QString& address, const QString& shown) {
    // The answer comes later, from the event loop: the window may be closing by then.
    seams_.openUrl(address, [window = QPointer<TMainFrm>(this), shown](bool opened) {
        if (!opened && window)
            window->guarded([&] { window->showAddressBox(shown); });
    });
}

void TMainFrm::showShippedPage(const QString& fileName) {
    // Our own pages need no browser, and a desktop without one may open them as text.
    const QUrl page = helpPageUrl(QCoreApplication::applicationDirPath(), fileName);
    if (!QFileInfo(page.toLocalFile()).isFile()) {
        showAddressBox(page.toLocalFile());
        return;
    }
    if (!pageViewer_)
        pageViewer_ = new PageViewer([this](const QUrl& link) { openAddress(link); }, this);
    pageViewer_->showPage(page);
}

void TMainFrm::showAddressBox(const QString& address) {
    seams_.prompts->showAddress(this, applicationTitle(QCoreApplication::applicationFilePath()),
                                QStringLiteral("No web browser could open this address. "
                                               "Copy it into one:"),
                                address);
}

void TMainFrm::SettingsImgClick() {
    const QString page = devicePage(ui->IpEdt->text(), QStringLiteral("/set"));
    openAddress(page, page);
}

void TMainFrm::WebImgClick() {
    const QString page = devicePage(ui->IpEdt->text(), QStringLiteral("/"));
    openAddress(page, page);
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
