// The two pictures open the device's own pages; the three link labels open outside pages.
#include "app/MainU.h"
#include "ui_MainU.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QIcon>
#include <QPixmap>
#include <QUrl>

#include "app/HelpPages.h"

using namespace keldora;

namespace {

const QString kCom0comPage = QStringLiteral("https://com0com.sourceforge.net/");

// Built from the field as typed, even when it is empty.
QUrl devicePage(const QString& address, const QString& path)
{
    return QUrl(QStringLiteral("http://") + address + path, QUrl::TolerantMode);
}

} // namespace

void TMainFrm::setUpLinks()
{
    // The pictures are compiled into a static library, whose linker keeps them only when asked.
    Q_INIT_RESOURCE(keldora);
    ui->WebImg->setPixmap(QPixmap(QStringLiteral(":/icons/link.png")));
    ui->SettingsImg->setPixmap(QPixmap(QStringLiteral(":/icons/gear.png")));
    setWindowIcon(QIcon(QStringLiteral(":/icons/keldora.png")));
    if (!seams_.openUrl)
        seams_.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

void TMainFrm::SettingsImgClick()
{
    seams_.openUrl(devicePage(ui->IpEdt->text(), QStringLiteral("/set")));
}

void TMainFrm::WebImgClick()
{
    seams_.openUrl(devicePage(ui->IpEdt->text(), QStringLiteral("/")));
}

void TMainFrm::HardwareLblClick()
{
    seams_.openUrl(helpPageUrl(QCoreApplication::applicationDirPath(), kHelpPageFile));
}

void TMainFrm::com0comLblClick()
{
    seams_.openUrl(QUrl(kCom0comPage));
}

void TMainFrm::AboutLblClick()
{
    seams_.openUrl(helpPageUrl(QCoreApplication::applicationDirPath(), kAboutPageFile));
}
