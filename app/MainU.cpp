#include "app/MainU.h"
#include "ui_MainU.h"

#include <QCoreApplication>
#include <QFile>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <exception>

#include "app/DropDownComboBox.h"
#include "app/ErrorText.h"
#include "app/PortList.h"
#include "app/UserPrompts.h"
#include "device/ReturnChannel.h"
#include "platform/SerialPort.h"
#include "views/TrafficRow.h"

using namespace keldora;

namespace {

constexpr int kClientWidth = 584;
constexpr int kClientHeight = 464;
constexpr int kFontPixelHeight = 11; // Tahoma 8 pt at 96 dpi
constexpr int kPollIntervalMs = 5;

// Debian's Wine packages ship a Tahoma of their own; used when the system has none.
const char* const kTahomaFiles[] = {"/usr/share/wine/fonts/tahoma.ttf",
                                    "/usr/share/fonts/truetype/wine/tahoma.ttf"};

} // namespace

TMainFrm::TMainFrm(MainSeams seams, QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::TMainFrm>()), seams_(std::move(seams))
{
    if (!seams_.prompts)
        seams_.prompts = std::make_shared<MessageBoxPrompts>();
    if (!seams_.readPortList)
        seams_.readPortList = [] { return systemPortNames(); };
    if (!seams_.listenerAddress)
        seams_.listenerAddress = &hostNameAddress;

    ui->setupUi(this);
    sentTraffic_ = std::make_unique<TrafficRow>(ui->SendAMem, ui->SendHMem, ui->SendDMem,
                                                QStringLiteral("sent"));
    receivedTraffic_ = std::make_unique<TrafficRow>(ui->RecAMem, ui->RecHMem, ui->RecDMem,
                                                    QStringLiteral("received"));
    setUpLinks();
    setUpFont();
    setUpWindow();

    ComTim = new QTimer(this);
    ComTim->setObjectName(QStringLiteral("ComTim"));
    ComTim->setTimerType(Qt::PreciseTimer);
    ComTim->setInterval(kPollIntervalMs);

    TcpCli.setRemotePort(seams_.devicePort);
    TcpCli.setTimings(seams_.timings);

    connectHandlers();
    guarded([this] { FormCreate(); });
    ui->IpEdt->setFocus();
}

TMainFrm::~TMainFrm()
{
    guarded([this] { FormDestroy(); });
    // Whatever step the destruction reached, no worker may reach the port or the views now.
    if (TcpSer) {
        TcpSer->fence();
        TcpSer->stop();
        TcpSer->endConnections();
    }
}

void TMainFrm::setUpFont()
{
    if (!QFontDatabase::families().contains(QStringLiteral("Tahoma"))) {
        for (const char* file : kTahomaFiles) {
            if (QFile::exists(QString::fromLatin1(file))
                && QFontDatabase::addApplicationFont(QString::fromLatin1(file)) >= 0)
                break;
        }
    }
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("DejaVu Sans")});
    font.setPixelSize(kFontPixelHeight);
    setFont(font);

    // Labels size themselves to their text, so a substitute font never clips one.
    for (QLabel* label : findChildren<QLabel*>()) {
        if (label->wordWrap() || label->pixmap().isNull() == false)
            continue;
        const int needed = label->sizeHint().width();
        if (needed <= label->width())
            continue;
        QRect area = label->geometry();
        if (label->alignment() & Qt::AlignRight)
            area.setLeft(area.right() - needed + 1);
        else
            area.setWidth(needed);
        label->setGeometry(area);
    }
}

void TMainFrm::setUpWindow()
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint);
    setFixedSize(kClientWidth, kClientHeight);
    if (const QScreen* display = screen())
        move(display->availableGeometry().center() - rect().center());

    for (QWidget* link : {static_cast<QWidget*>(ui->WebImg), static_cast<QWidget*>(ui->SettingsImg),
                          static_cast<QWidget*>(ui->AboutLbl), static_cast<QWidget*>(ui->com0comLbl),
                          static_cast<QWidget*>(ui->HardwareLbl)})
        link->installEventFilter(this);
}

void TMainFrm::connectHandlers()
{
    connect(ui->ConBtn, &QPushButton::clicked, this, [this] { guarded([this] { ConBtnClick(); }); });
    connect(ui->ComCmb, &DropDownComboBox::dropDown, this,
            [this] { guarded([this] { ComCmbDropDown(); }); });
    connect(ComTim, &QTimer::timeout, this, [this] { guarded([this] { ComTimTimer(); }); });
    for (QPushButton* button : {ui->ASCIIBtn, ui->HexBtn, ui->DecimalBtn, ui->CRBtn, ui->LFBtn,
                                ui->CRLFBtn}) {
        connect(button, &QPushButton::clicked, this,
                [this, button] { guarded([this, button] { ASCIIBtnClick(button); }); });
    }
    connect(ui->ClearBtn, &QPushButton::clicked, this, [this] { guarded([this] { ClearBtnClick(); }); });
}

bool TMainFrm::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == ui->WebImg)
            guarded([this] { WebImgClick(); });
        else if (watched == ui->SettingsImg)
            guarded([this] { SettingsImgClick(); });
        else if (watched == ui->AboutLbl)
            guarded([this] { AboutLblClick(); });
        else if (watched == ui->com0comLbl)
            guarded([this] { com0comLblClick(); });
        else if (watched == ui->HardwareLbl)
            guarded([this] { HardwareLblClick(); });
    }
    return QWidget::eventFilter(watched, event);
}

void TMainFrm::reportError(const QString& message)
{
    ++openBoxes_;
    seams_.prompts->showError(this, applicationTitle(QCoreApplication::applicationFilePath()),
                              withFullStop(message));
    --openBoxes_;
}

void TMainFrm::showErrorBox(const QString& text)
{
    ++openBoxes_;
    seams_.prompts->showError(this, QStringLiteral("Error"), text);
    --openBoxes_;
}

bool TMainFrm::askYesNo(const QString& text)
{
    ++openBoxes_;
    const bool yes = seams_.prompts->askYesNo(this, QStringLiteral("Error"), text);
    --openBoxes_;
    return yes;
}

void TMainFrm::FormCreate()
{
    // The port list is filled first; if the system cannot list its ports the window still
    // opens with the rest of its creation done.
    try {
        ComCmbDropDown();
    } catch (const std::exception& error) {
        reportError(QString::fromLocal8Bit(error.what()));
    }
    Com = std::make_unique<SerialPort>();
    TcpSer = std::make_unique<ReturnChannel>(*Com);
    TcpSer->setLocalPort(seams_.listenerPort);
    TcpSer->setNotify([this] {
        QMetaObject::invokeMethod(this, [this] { guarded([this] { showReceived(); }); },
                                  Qt::QueuedConnection);
    });
    LoadSettings();
    if (ui->ComCmb->currentIndex() < 0)
        ui->ComCmb->setCurrentIndex(0);
    Working = false;
    QFont linkFont = ui->AboutLbl->font();
    linkFont.setUnderline(true);
    QPalette linkColour = ui->AboutLbl->palette();
    linkColour.setColor(QPalette::WindowText, Qt::blue);
    for (QLabel* link : {ui->AboutLbl, ui->com0comLbl, ui->HardwareLbl}) {
        link->setFont(linkFont);
        link->setPalette(linkColour);
    }
}

void TMainFrm::FormDestroy()
{
    SaveSettings();
    if (Working)
        DisconnectSequence();
    stopPolling();
    if (Com->isOpen())
        Com->close();
    TcpSer->stop();
    TcpSer->endConnections();
    TcpSer->fence();
    TcpSer.reset();
    Com.reset();
}

void TMainFrm::ComCmbDropDown()
{
    QStringList list;
    ReadPortList(list);
    const QStringList entries = portListEntries(list);
    const QString noted = ui->ComCmb->currentIndex() >= 0 ? ui->ComCmb->currentText() : QString();
    ui->ComCmb->clear();
    ui->ComCmb->addItems(entries);
    int match = -1;
    if (!noted.isNull()) {
        for (int i = 0; i < entries.size() && match < 0; ++i) {
            if (entries[i].compare(noted, Qt::CaseInsensitive) == 0)
                match = i;
        }
    }
    ui->ComCmb->setCurrentIndex(match);
}

void TMainFrm::ReadPortList(QStringList& list)
{
    list = seams_.readPortList();
}
