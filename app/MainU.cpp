#include "app/MainU.h"
#include "ui_MainU.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHelpEvent>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QProgressDialog>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "app/BusyCursor.h"
#include "app/DropDownComboBox.h"
#include "app/ErrorText.h"
#include "app/FileSender.h"
#include "app/HelpPages.h"
#include "app/LabelFit.h"
#include "app/PageViewer.h"
#include "app/PortList.h"
#include "app/TrafficLog.h"
#include "app/UrlOpener.h"
#include "app/UserPrompts.h"
#include "bridge/ExchangeReason.h"
#include "bridge/LineChoices.h"
#include "bridge/ManualPayload.h"
#include "bridge/Messages.h"
#include "bridge/QueuedCall.h"
#include "device/CommandFrame.h"
#include "platform/HostName.h"
#include "ports/VirtualPort.h"
#include "settings/SavedSettings.h"
#include "views/AnsiCodec.h"
#include "views/TrafficFormat.h"
#include "views/TrafficRow.h"
#include "views/TrafficView.h"

using namespace keldora;

namespace {
const QString kCom0comPage = QStringLiteral("https://com0com.sourceforge.net/");

// Built from the field as typed, even when it is empty; spaces at its ends are no part of
// the address. Text, not a QUrl: a space inside makes no valid URL, and the address still
// reaches the opener and the box as typed.
QString devicePage(const QString& address, const QString& path) {
    return QStringLiteral("http://") + address.trimmed() + path;
}

// Steps of the progress of a file sent from the window.
constexpr int kWindowToolProgressSteps = 1000;

constexpr int kClientWidth = 584;
constexpr int kClientHeight = 464;
constexpr int kInnerMargin = 8;      // free pixels between the controls and the window's edges
constexpr int kFontPixelHeight = 11; // Tahoma 8 pt at 96 dpi
// While the port keeps the poll busy, the received views lay out this much at a time, this far
// apart: a slice and the repaint after it take a few milliseconds, so that forwarding keeps
// nearly its full rate under a flood of returned bytes.
constexpr std::size_t kReceivedSliceWhileForwarding = std::size_t{64} * 1024;
constexpr std::chrono::milliseconds kReceivedRestWhileForwarding{40};

// Debian's Wine packages ship a Tahoma of their own; used when the system has none.
const char* const kTahomaFiles[] = {"/usr/share/wine/fonts/tahoma.ttf",
                                    "/usr/share/fonts/truetype/wine/tahoma.ttf"};

} // namespace

TMainFrm::TMainFrm(MainSeams seams, QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::TMainFrm>()), seams_(std::move(seams)),
      liveLog_(seams_.trafficLogLimit > 0 ? seams_.trafficLogLimit : TrafficLog::kDefaultLimit) {
    if (!seams_.prompts)
        seams_.prompts = std::make_shared<MessageBoxPrompts>();
    if (!seams_.readPortList)
        seams_.readPortList = [] { return systemPortNames(); };
    if (!seams_.hostNameAddress)
        seams_.hostNameAddress = &hostNameAddress;
    if (seams_.virtualPortLink.empty())
        seams_.virtualPortLink = defaultVirtualPortLink();
    if (seams_.networkPortEndpoint.empty())
        seams_.networkPortEndpoint = kWindowNetworkPort;

    ui->setupUi(this);
    sentTraffic_ = std::make_unique<TrafficRow>(ui->SendAMem, ui->SendHMem, ui->SendDMem,
                                                QStringLiteral("sent"));
    receivedTraffic_ = std::make_unique<TrafficRow>(ui->RecAMem, ui->RecHMem, ui->RecDMem,
                                                    QStringLiteral("received"));
    setUpLinks();
    setUpFont();
    setUpWindow();
    connectHandlers();
    setUpTools();
    guarded([this] { FormCreate(); });
    ui->IpEdt->setFocus();
}

TMainFrm::~TMainFrm() {
    guarded([this] { FormDestroy(); });
    // Whatever step the destruction reached, the session ends before the views go: no worker
    // may reach the port or the views now.
    delete session_;
    session_ = nullptr;
}

void TMainFrm::setUpFont() {
    if (!QFontDatabase::families().contains(QStringLiteral("Tahoma"))) {
        for (const char* file : kTahomaFiles) {
            if (QFile::exists(QString::fromLatin1(file)) &&
                QFontDatabase::addApplicationFont(QString::fromLatin1(file)) >= 0)
                break;
        }
    }
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("DejaVu Sans")});
    font.setPixelSize(kFontPixelHeight);
    setFont(font);

    // Labels size themselves to their text, so a substitute font never clips one, and stay
    // within the window's margin.
    for (QLabel* label : findChildren<QLabel*>()) {
        if (label->wordWrap() || !label->pixmap().isNull())
            continue;
        label->setGeometry(fittedLabelPlace(label->geometry(), label->sizeHint().width(),
                                            (label->alignment() & Qt::AlignRight) != 0,
                                            kClientWidth - kInnerMargin));
    }
}

void TMainFrm::setUpWindow() {
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(kClientWidth, kClientHeight);
    if (const QScreen* display = screen())
        move(display->availableGeometry().center() - rect().center());

    // Their tooltips tell the state as it is when the tooltip is asked for.
    for (QWidget* control :
         std::initializer_list<QWidget*>{ui->ConBtn, ui->SendAMem, ui->SendHMem, ui->SendDMem,
                                         ui->RecAMem, ui->RecHMem, ui->RecDMem})
        control->installEventFilter(this);
}

void TMainFrm::connectHandlers() {
    connect(ui->ConBtn, &QPushButton::clicked, this,
            [this] { guarded([this] { ConBtnClick(); }); });
    connect(ui->ComCmb, &DropDownComboBox::dropDown, this,
            [this] { guarded([this] { ComCmbDropDown(); }); });
    for (QPushButton* button :
         {ui->ASCIIBtn, ui->HexBtn, ui->DecimalBtn, ui->CRBtn, ui->LFBtn, ui->CRLFBtn}) {
        connect(button, &QPushButton::clicked, this,
                [this, button] { guarded([this, button] { ASCIIBtnClick(button); }); });
    }
    connect(ui->ClearBtn, &QPushButton::clicked, this,
            [this] { guarded([this] { ClearBtnClick(); }); });
}

bool TMainFrm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ToolTip && session_ != nullptr) {
        TipPlace place = TipPlace::ConnectButton;
        if (watched == ui->SendAMem || watched == ui->SendHMem || watched == ui->SendDMem)
            place = TipPlace::SentViews;
        else if (watched == ui->RecAMem || watched == ui->RecHMem || watched == ui->RecDMem)
            place = TipPlace::ReceivedViews;
        auto* help = static_cast<QHelpEvent*>(event);
        QString tip = stateTip(bridgeFacts(), place);
        const QString logged = liveLog_.path();
        if (place != TipPlace::ConnectButton && !logged.isEmpty())
            tip += QStringLiteral("\nBoth directions are logged to %1.")
                       .arg(QDir::toNativeSeparators(logged));
        QToolTip::showText(help->globalPos(), tip, static_cast<QWidget*>(watched));
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

BridgeFacts TMainFrm::bridgeFacts() const {
    const SessionState state = session_->state();
    BridgeFacts facts;
    facts.working = state.working;
    facts.device = ansiToText(
        std::span(reinterpret_cast<const std::uint8_t*>(state.device.data()), state.device.size()));
    facts.port = QFile::decodeName(QByteArray::fromStdString(state.side.name));
    if (state.side.kind == LocalSide::Kind::NetworkPort)
        facts.port = QStringLiteral("rfc2217://") + facts.port;
    facts.virtualPort = state.side.kind == LocalSide::Kind::VirtualPort;
    if (chosenLine_)
        facts.followedLine = lineSettingsText(state.line);
    facts.portOpen = state.portOpen;
    facts.waitingForPort = state.waitingForPort;
    facts.listening = state.listening;
    facts.listenAddress = QString::fromStdString(state.listenAddress);
    facts.listenPort = state.listenPort;
    facts.sent = state.sent;
    facts.received = state.received;
    facts.dropped = state.counts.dropped;
    facts.droppedPieces = state.counts.droppedPieces;
    facts.notWritten = state.counts.notWritten;
    facts.deviceState = state.deviceState;
    if (lastFailure_)
        facts.lastFailure = lastFailure_->tipLine();
    return facts;
}

void TMainFrm::reportError(const QString& message) {
    const AskingCursor asking;
    seams_.prompts->showError(this, applicationTitle(QCoreApplication::applicationFilePath()),
                              withFullStop(message), QString());
}

void TMainFrm::showErrorBox(const QString& text, const QString& details) {
    const AskingCursor asking;
    seams_.prompts->showError(this, QStringLiteral("Error"), text, details);
}

bool TMainFrm::askYesNo(const QString& text, const QString& details) {
    const AskingCursor asking;
    ++openQuestions_;
    const bool yes = seams_.prompts->askYesNo(this, QStringLiteral("Error"), text, details);
    --openQuestions_;
    return yes;
}

bool TMainFrm::askStopTransmission() {
    return askYesNo(kMsgStopTransmission, noteExchangeFailure(QStringLiteral("A send to")).text());
}

bool TMainFrm::askDisconnectAnyway() {
    return askYesNo(kMsgDisconnectAnyway,
                    noteExchangeFailure(QStringLiteral("Disconnect from")).text());
}

const FailureDetails& TMainFrm::noteExchangeFailure(const QString& what) {
    const SessionState state = session_->state();
    lastFailure_ = FailureDetails::exchange(
        what, exchangeFailureText(state.lastFailure, state.lastSystemError, state.timings),
        ansiToText(std::span(reinterpret_cast<const std::uint8_t*>(state.device.data()),
                             state.device.size())),
        seams_.devicePort, logTimeStamp(), formatTraffic(state.lastReply).hex.trimmed());
    return *lastFailure_;
}

void TMainFrm::createSession() {
    SessionSetup setup;
    setup.timings = seams_.timings;
    setup.devicePort = seams_.devicePort;
    setup.listenerPort = seams_.listenerPort;
    setup.hostNameAddress = seams_.hostNameAddress;
    setup.probeInterval = seams_.probeInterval;
    session_ = new BridgeSession(*this, std::move(setup), this);
    session_->setTickGate([this] { return openQuestions_ == 0 && !stopPending(); });
    // A Connect under way sends no Start once a stop is asked for.
    session_->setStopRequest([this] { return stopPending(); });
    connect(session_, &BridgeSession::sent, this, [this](const QByteArray& bytes) {
        liveLog_.write(bytes, false);
        guarded([&] { showBytes(bytes, false); });
    });
    // Returned bytes go into the received views' store on the worker that wrote them to the
    // port; this thread lays them out when it gets to it.
    session_->setReturnSink(
        [this, store = receivedTraffic_->sharedStore()](std::span<const std::uint8_t> bytes) {
            liveLog_.write(QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                      static_cast<qsizetype>(bytes.size())),
                           true);
            store->appendUnshown(bytes);
            if (!receivedPosted_.exchange(true))
                callOnOwnThread(this, &TMainFrm::showReceived);
        });
    connect(session_, &BridgeSession::workingChanged, this, &TMainFrm::showWorking);
    connect(session_, &BridgeSession::failed, this, &TMainFrm::showFailure);
    connect(session_, &BridgeSession::lineChanged, this, &TMainFrm::showLine);
}

void TMainFrm::FormCreate() {
    // The port list is filled first; if the system cannot list its ports the window still
    // opens with the rest of its creation done.
    try {
        ComCmbDropDown();
    } catch (const std::exception& error) {
        reportError(QString::fromLocal8Bit(error.what()));
    }
    createSession();
    LoadSettings();
    if (ui->ComCmb->currentIndex() < 0)
        ui->ComCmb->setCurrentIndex(0);
    QFont linkFont = ui->AboutLbl->font();
    linkFont.setUnderline(true);
    QPalette linkColour = ui->AboutLbl->palette();
    linkColour.setColor(QPalette::WindowText, Qt::blue);
    for (QLabel* link : {ui->AboutLbl, ui->com0comLbl, ui->HardwareLbl}) {
        link->setFont(linkFont);
        link->setPalette(linkColour);
    }
}

void TMainFrm::FormDestroy() {
    SaveSettings();
    if (session_->isWorking()) {
        const BusyCursor busy;
        DisconnectSequence();
    }
    // The poll stops, the port closes, the listener stops and its connections end.
    session_->shutdown();
    delete session_;
    session_ = nullptr;
}

void TMainFrm::ComCmbDropDown() {
    QStringList list;
    ReadPortList(list);
    const QStringList entries = portListEntries(list);
    const QString noted = ui->ComCmb->currentIndex() >= 0 ? ui->ComCmb->currentText() : QString();
    ui->ComCmb->clear();
    ui->ComCmb->addItems(entries);
    const int virtualPort = entries.indexOf(virtualPortEntry());
    if (virtualPort >= 0)
        ui->ComCmb->setItemData(
            virtualPort,
            QStringLiteral("At Connect Keldora makes %1: open it in the program that uses the "
                           "remote line.")
                .arg(QFile::decodeName(QByteArray::fromStdString(seams_.virtualPortLink))),
            Qt::ToolTipRole);
    const QString endpoint = QString::fromStdString(seams_.networkPortEndpoint);
    ui->ComCmb->setItemData(
        entries.indexOf(networkPortEntry()),
        QStringLiteral("At Connect Keldora serves the line as a network serial port (RFC 2217) "
                       "on %1: open rfc2217://%1 in the program that uses the remote line.")
            .arg(endpoint),
        Qt::ToolTipRole);
    int match = -1;
    if (!noted.isNull()) {
        for (int i = 0; i < entries.size() && match < 0; ++i) {
            if (entries[i].compare(noted, Qt::CaseInsensitive) == 0)
                match = i;
        }
    }
    ui->ComCmb->setCurrentIndex(match);
}

void TMainFrm::ReadPortList(QStringList& list) {
    list = seams_.readPortList();
}

// Connect and disconnect -------------------------------------------------------------------

void TMainFrm::ConBtnClick() {
    // The close that follows disconnects.
    if (stopPending())
        return;
    const BusyCursor busy;
    if (!session_->isWorking())
        ConnectSequence();
    else
        DisconnectSequence();
}

void TMainFrm::ConnectSequence() {
    // A list without a selection (a refreshed port list, an out-of-range saved index) gives
    // nothing to connect with: nothing happens, as for the port list.
    const std::optional<LineSettings> line = lineSettingsFromChoices(
        ui->RateCmb->currentIndex() >= 0 ? ui->RateCmb->currentText() : QString(),
        ui->BitsCmb->currentIndex(), ui->StopCmb->currentIndex(), ui->PrtyCmb->currentIndex());
    if (ui->ComCmb->currentIndex() < 0 || !line)
        return;
    lastFailure_.reset();

    LocalSide side;
    if (ui->ComCmb->currentText() == virtualPortEntry())
        side = {LocalSide::Kind::VirtualPort, seams_.virtualPortLink};
    else if (ui->ComCmb->currentText() == networkPortEntry())
        side = {LocalSide::Kind::NetworkPort, seams_.networkPortEndpoint};
    else if (ui->ComCmb->currentIndex() > 0)
        side = LocalSide::serialPort(
            QFile::encodeName(portDevicePath(ui->ComCmb->currentText())).toStdString());
    session_->connectBridge(side, *line, textToAnsi(ui->IpEdt->text()).toStdString());
}

void TMainFrm::DisconnectSequence() {
    session_->disconnectBridge();
}

void TMainFrm::showWorking(bool working) {
    if (!working)
        restoreChosenLine();
    setSetupEnabled(!working);
    ui->ConBtn->setText(working ? QStringLiteral("Disconnect") : QStringLiteral("Connect"));
    setTrafficEnabled(working);
    showToolsWorking(working);
}

void TMainFrm::showFailure(SessionFailure failure, const QString& message) {
    switch (failure) {
    case SessionFailure::PortOpen:
        lastFailure_ = FailureDetails::localPort(
            message, QFile::decodeName(QByteArray::fromStdString(session_->state().side.name)),
            logTimeStamp());
        // The virtual port's link is the user's to look at: the box names it and what is in
        // its way.
        showErrorBox(session_->state().side.kind == LocalSide::Kind::VirtualPort
                         ? kMsgOpenFailed + QStringLiteral("\r\n") + withFullStop(message)
                         : kMsgOpenFailed,
                     lastFailure_->text());
        break;
    case SessionFailure::Device:
        showErrorBox(kMsgConnectFailed, noteExchangeFailure(QStringLiteral("Connect to")).text());
        break;
    case SessionFailure::Port:
        showPortFailure(message);
        break;
    case SessionFailure::Listener:
        showErrorBox(message);
        break;
    case SessionFailure::Line:
        reportError(message);
        break;
    }
}

void TMainFrm::showLine(const LineSettings& line) {
    if (!chosenLine_)
        chosenLine_ = LineChoice{ui->RateCmb->currentIndex(), ui->BitsCmb->currentIndex(),
                                 ui->StopCmb->currentIndex(), ui->PrtyCmb->currentIndex()};
    removeFollowedRate();
    // A rate that the list lacks has an entry of its own while it is in force.
    const QString rate = QString::number(line.baudRate);
    if (ui->RateCmb->findText(rate) < 0)
        ui->RateCmb->addItem(rate);
    ui->RateCmb->setCurrentIndex(ui->RateCmb->findText(rate));
    ui->BitsCmb->setCurrentIndex(line.dataBits - 5);
    ui->StopCmb->setCurrentIndex(line.stopBits - 1);
    ui->PrtyCmb->setCurrentIndex(static_cast<int>(line.parity));
}

void TMainFrm::restoreChosenLine() {
    if (!chosenLine_)
        return;
    removeFollowedRate();
    ui->RateCmb->setCurrentIndex(chosenLine_->rate);
    ui->BitsCmb->setCurrentIndex(chosenLine_->bits);
    ui->StopCmb->setCurrentIndex(chosenLine_->stop);
    ui->PrtyCmb->setCurrentIndex(chosenLine_->parity);
    chosenLine_.reset();
}

void TMainFrm::removeFollowedRate() {
    while (ui->RateCmb->count() > rateEntries().size())
        ui->RateCmb->removeItem(ui->RateCmb->count() - 1);
}

void TMainFrm::showPortFailure(const QString& message) {
    // Forwarding goes on while the report is open, so the port may fail again meanwhile: the
    // open report already says so. The report waits for the event loop, so that the tick that
    // found the failure has told what it sent before anything else is sent.
    if (portFailureShown_)
        return;
    portFailureShown_ = true;
    QMetaObject::invokeMethod(
        this,
        [this, message] {
            reportError(message);
            portFailureShown_ = false;
        },
        Qt::QueuedConnection);
}

void TMainFrm::setSetupEnabled(bool enabled) {
    for (QWidget* control : std::initializer_list<QWidget*>{
             ui->ComLbl, ui->ComCmb, ui->RateLbl, ui->RateCmb, ui->BitsLbl, ui->BitsCmb,
             ui->StopLbl, ui->StopCmb, ui->PrtyLbl, ui->PrtyCmb, ui->IPLbl, ui->IpEdt})
        control->setEnabled(enabled);
}

void TMainFrm::setTrafficEnabled(bool enabled) {
    for (QWidget* control : std::initializer_list<QWidget*>{
             ui->SendEdt, ui->PlusLbl, ui->ApendCmb, ui->ASCIIBtn, ui->HexBtn, ui->DecimalBtn,
             ui->CRBtn, ui->LFBtn, ui->CRLFBtn, ui->ClearBtn, ui->SendAMem, ui->SendHMem,
             ui->SendDMem, ui->RecAMem, ui->RecHMem, ui->RecDMem})
        control->setEnabled(enabled);
}

// The poll and manual send ------------------------------------------------------------------

void TMainFrm::ComTimTimer() {
    session_->tick();
}

void TMainFrm::ASCIIBtnClick(QPushButton* button) {
    SendKind kind = SendKind::Ascii;
    if (button == ui->HexBtn)
        kind = SendKind::Hex;
    else if (button == ui->DecimalBtn)
        kind = SendKind::Decimal;
    else if (button == ui->CRBtn)
        kind = SendKind::CR;
    else if (button == ui->LFBtn)
        kind = SendKind::LF;
    else if (button == ui->CRLFBtn)
        kind = SendKind::CRLF;

    if (stopPending())
        return;
    // The texts of the field go into its history, as a shell keeps the lines it ran.
    if ((kind == SendKind::Ascii || kind == SendKind::Hex || kind == SendKind::Decimal) &&
        !ui->SendEdt->text().isEmpty())
        sendHistory_.add(ui->SendEdt->text());
    const BusyCursor busy;
    session_->send(
        buildManualPayload(kind, textToAnsi(ui->SendEdt->text()), ui->ApendCmb->currentIndex()));
}

// Traffic views -----------------------------------------------------------------------------

void TMainFrm::showBytes(const QByteArray& bytes, bool received) {
    const std::span<const std::uint8_t> run(
        reinterpret_cast<const std::uint8_t*>(bytes.constData()),
        static_cast<std::size_t>(bytes.size()));
    ShowTraffic(run, 0, static_cast<int>(run.size()) - 1, received);
}

void TMainFrm::showReceived() {
    // While the port keeps the poll busy, the device's exchanges come first: the views take a
    // slice now and then and catch up once the port is quiet.
    const bool forwarding = session_->hasPortBacklog();
    bool more = false;
    guarded([&] {
        more = receivedTraffic_->catchUp(forwarding ? kReceivedSliceWhileForwarding
                                                    : TrafficRow::kCatchUpBytes);
    });
    // The flag stays set while the next call is on its way, so that the workers' appends never
    // cut a rest short; cleared, it is looked at again for bytes that came in meanwhile.
    if (!more) {
        receivedPosted_ = false;
        if (!receivedTraffic_->store().hasUnshown() || receivedPosted_.exchange(true))
            return;
    }
    // A flood is laid out a slice at a time, with the window's other events between.
    if (forwarding)
        QTimer::singleShot(kReceivedRestWhileForwarding, this, &TMainFrm::showReceived);
    else
        QMetaObject::invokeMethod(this, &TMainFrm::showReceived, Qt::QueuedConnection);
}

void TMainFrm::ShowTraffic(std::span<const std::uint8_t> bytes, int first, int last,
                           bool received) {
    if (first > last)
        return;
    (received ? receivedTraffic_ : sentTraffic_)->append(bytes.subspan(first, last - first + 1));
}

void TMainFrm::ClearBtnClick() {
    sentTraffic_->clear();
    receivedTraffic_->clear();
}

// Saved settings ----------------------------------------------------------------------------

namespace {

void selectSaved(QComboBox* list, int index) {
    list->setCurrentIndex(savedListIndex(index, list->count()));
}

} // namespace

void TMainFrm::LoadSettings() {
    const std::unique_ptr<SettingsStore> store = openSettingsStore(seams_.settingsFile);
    SavedSettings saved;
    // Each value reaches its control before the next is read: a read error keeps the earlier ones.
    loadSettings(*store, saved, [&](SettingsValue value) {
        switch (value) {
        case SettingsValue::Port:
            ui->ComCmb->setCurrentIndex(
                saved.port.isEmpty() ? -1 : ui->ComCmb->findText(saved.port, Qt::MatchFixedString));
            break;
        case SettingsValue::Rate:
            selectSaved(ui->RateCmb, saved.rate);
            break;
        case SettingsValue::Bits:
            selectSaved(ui->BitsCmb, saved.bits);
            break;
        case SettingsValue::Stop:
            selectSaved(ui->StopCmb, saved.stop);
            break;
        case SettingsValue::Prty:
            selectSaved(ui->PrtyCmb, saved.prty);
            break;
        case SettingsValue::IP:
            ui->IpEdt->setText(saved.ip);
            break;
        case SettingsValue::Append:
            selectSaved(ui->ApendCmb, saved.append);
            break;
        }
    });
}

void TMainFrm::SaveSettings() {
    SavedSettings current;
    current.port = ui->ComCmb->currentIndex() >= 0 ? ui->ComCmb->currentText() : QString();
    current.rate = ui->RateCmb->currentIndex();
    current.bits = ui->BitsCmb->currentIndex();
    current.stop = ui->StopCmb->currentIndex();
    current.prty = ui->PrtyCmb->currentIndex();
    // What the user chose is kept, not the line of a program on the port.
    if (chosenLine_) {
        current.rate = chosenLine_->rate;
        current.bits = chosenLine_->bits;
        current.stop = chosenLine_->stop;
        current.prty = chosenLine_->parity;
    }
    current.ip = ui->IpEdt->text();
    current.append = ui->ApendCmb->currentIndex();
    saveSettings(*openSettingsStore(seams_.settingsFile), current);
}

// The window's tools ---------------------------------------------------------------------

void TMainFrm::setUpTools() {
    // Enter sends as "Send ASCII" does, through the button, so that it is the button's press.
    connect(ui->SendEdt, &QLineEdit::returnPressed, ui->ASCIIBtn, &QPushButton::click);
    connect(ui->SendEdt, &CueLineEdit::olderWanted, this, [this] {
        if (const std::optional<QString> text = sendHistory_.older(ui->SendEdt->text()))
            ui->SendEdt->setText(*text);
    });
    connect(ui->SendEdt, &CueLineEdit::newerWanted, this, [this] {
        if (const std::optional<QString> text = sendHistory_.newer())
            ui->SendEdt->setText(*text);
    });

    logAction_ = new QAction(QStringLiteral("Log traffic to file\u2026"), this);
    stopLogAction_ = new QAction(QStringLiteral("Stop logging"), this);
    stopLogAction_->setVisible(false);
    sendFileAction_ = new QAction(QStringLiteral("Send file\u2026"), this);
    sendFileAction_->setVisible(false);
    // Queued: the menu has closed before a dialog opens.
    connect(
        logAction_, &QAction::triggered, this, [this] { guarded([this] { LogTrafficClick(); }); },
        Qt::QueuedConnection);
    connect(
        stopLogAction_, &QAction::triggered, this,
        [this] { guarded([this] { StopLoggingClick(); }); }, Qt::QueuedConnection);
    connect(
        sendFileAction_, &QAction::triggered, this,
        [this] { guarded([this] { SendFileClick(); }); }, Qt::QueuedConnection);
    for (TrafficView* view :
         {ui->SendAMem, ui->SendHMem, ui->SendDMem, ui->RecAMem, ui->RecHMem, ui->RecDMem}) {
        view->setReadableWhileDisabled(true);
        view->setMenuActions({logAction_, stopLogAction_, sendFileAction_});
    }
    ui->SendEdt->setMenuActions({sendFileAction_});
}

void TMainFrm::showToolsWorking(bool working) {
    sendFileAction_->setVisible(working);
}

QString TMainFrm::askForToolFile(FileChoice choice) {
    if (seams_.chooseFile)
        return seams_.chooseFile(this, choice);
    // The folder of the last choice, for the run; the home folder before the first.
    static QString lastFolder;
    const QString folder = lastFolder.isEmpty() ? QDir::homePath() : lastFolder;
    QString path;
    if (choice == FileChoice::TrafficLog)
        path = QFileDialog::getSaveFileName(this, QStringLiteral("Log traffic to file"),
                                            QDir(folder).filePath(QStringLiteral("traffic.log")),
                                            QStringLiteral("Traffic logs (*.log);;All files (*)"),
                                            nullptr, QFileDialog::DontConfirmOverwrite);
    else
        path = QFileDialog::getOpenFileName(this, QStringLiteral("Send file"), folder);
    if (!path.isEmpty())
        lastFolder = QFileInfo(path).absolutePath();
    return path;
}

void TMainFrm::LogTrafficClick() {
    const QString path = askForToolFile(FileChoice::TrafficLog);
    if (path.isEmpty())
        return;
    QString error;
    // Notices come from whichever thread wrote; the window shows them on its own.
    const bool started = liveLog_.start(
        path,
        [this](const QString& line) {
            callOnOwnThread(this, [this, line] { showLogNotice(line); });
        },
        error);
    if (!started) {
        showErrorBox(QStringLiteral("The traffic cannot be logged to %1: %2.")
                         .arg(QDir::toNativeSeparators(path), error));
        return;
    }
    stopLogAction_->setVisible(true);
}

void TMainFrm::StopLoggingClick() {
    liveLog_.stop();
    stopLogAction_->setVisible(false);
}

void TMainFrm::showLogNotice(const QString& line) {
    // A log that stopped writing says so once, and offers to log again.
    if (line.startsWith(QStringLiteral("cannot write"))) {
        liveLog_.stop();
        stopLogAction_->setVisible(false);
    }
    showErrorBox(line.left(1).toUpper() + line.mid(1) + QStringLiteral("."));
}

void TMainFrm::SendFileClick() {
    if (!session_->isWorking())
        return;
    const QString path = askForToolFile(FileChoice::FileToSend);
    if (path.isEmpty() || !session_->isWorking())
        return;
    const QString shown = QDir::toNativeSeparators(path);
    // Only a regular file has an end; opening a FIFO would wait for a writer.
    if (!QFileInfo(path).isFile()) {
        showErrorBox(QStringLiteral("%1 cannot be sent: it is not a regular file.").arg(shown));
        return;
    }
    QProgressDialog progress(QStringLiteral("Sending %1\u2026").arg(QFileInfo(path).fileName()),
                             QStringLiteral("Cancel"), 0, kWindowToolProgressSteps, this);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(static_cast<int>(seams_.progressDelay.count()));
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setValue(0);
    const FileSendOutcome outcome = sendFile(
        path, kMaxDataPayload,
        [this](std::span<const std::uint8_t> piece) {
            // One exchange, with the send buttons' question when it is not acknowledged.
            session_->send(piece);
            return session_->isWorking() && session_->state().lastFailure == ExchangeFailure::None;
        },
        [&progress](qint64 sent, qint64 total) {
            progress.setValue(
                static_cast<int>(sent * kWindowToolProgressSteps / std::max<qint64>(1, total)));
            return !progress.wasCanceled();
        });
    progress.close();
    switch (outcome.status) {
    case FileSendOutcome::Status::Sent:
    case FileSendOutcome::Status::Cancelled:
    case FileSendOutcome::Status::NotSent: // the question about it was the message
        break;
    case FileSendOutcome::Status::CannotRead:
        showErrorBox(QStringLiteral("%1 could not be read: %2; %3 of its bytes were sent.")
                         .arg(shown, outcome.error)
                         .arg(outcome.sent));
        break;
    case FileSendOutcome::Status::EndedEarly:
        showErrorBox(QStringLiteral("%1 became shorter while it was sent: %2 of its %3 bytes "
                                    "were sent.")
                         .arg(shown)
                         .arg(outcome.sent)
                         .arg(outcome.total));
        break;
    }
}

// Web links ------------------------------------------------------------------------------------
// The two pictures open the device's own pages and "Download com0com" the com0com project's
// page, through the desktop's opener; the help and about pages ship with the program and open
// in its own viewer.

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
