#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>

#include "app/MainU.h"
#include "tests/support/LoopbackGuard.h"
#include "tests/support/RecordingPrompts.h"
#include "views/TrafficView.h"

using namespace keldora;

namespace {

QStringList comboEntries(const QComboBox* combo) {
    QStringList entries;
    for (int i = 0; i < combo->count(); ++i)
        entries << combo->itemText(i);
    return entries;
}

} // namespace

class tst_MainWindow : public QObject {
    Q_OBJECT

    std::shared_ptr<test::RecordingPrompts> prompts;
    QStringList systemPorts;

    std::unique_ptr<TMainFrm> makeWindow() {
        prompts = std::make_shared<test::RecordingPrompts>();
        MainSeams seams;
        seams.prompts = prompts;
        seams.readPortList = [this] { return systemPorts; };
        seams.settingsFile = settingsDir.filePath(QStringLiteral("Keldora.conf"));
        auto frm = std::make_unique<TMainFrm>(seams);
        test::keepDeviceOnLoopback(*frm);
        return frm;
    }
    QTemporaryDir settingsDir;

private slots:
    void init() { systemPorts = {QStringLiteral("ttyUSB0"), QStringLiteral("ttyS0")}; }

    void window() {
        auto frm = makeWindow();
        QCOMPARE(frm->windowTitle(), QStringLiteral("Tovrik Keldora 1.0"));
        QCOMPARE(frm->size(), QSize(584, 464));
        QCOMPARE(frm->minimumSize(), frm->maximumSize());
        QVERIFY(!(frm->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(frm->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(!frm->isWorking());
        QVERIFY(prompts->boxes.isEmpty());
    }

    void controls_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRect>("place");
        QTest::addColumn<bool>("enabled");
        auto row = [](const char* name, const char* kind, const char* text, QRect place,
                      bool enabled) {
            QTest::addRow("%s", name) << QString::fromLatin1(name) << QByteArray(kind)
                                      << QString::fromUtf8(text) << place << enabled;
        };
        row("IPLbl", "QLabel", "Device IP:", {8, 11, 49, 13}, true);
        row("IpEdt", "QLineEdit", "192.168.4.1", {80, 8, 141, 21}, true);
        row("WebImg", "QLabel", "", {227, 8, 21, 21}, true);
        row("SettingsImg", "QLabel", "", {252, 8, 21, 21}, true);
        row("ComLbl", "QLabel", "Serial Port:", {310, 11, 53, 13}, true);
        row("ComCmb", "QComboBox", "None", {382, 8, 193, 21}, true);
        row("RateLbl", "QLabel", "Baud Rate:", {8, 38, 54, 13}, true);
        row("RateCmb", "QComboBox", "115200", {80, 35, 193, 21}, true);
        row("BitsLbl", "QLabel", "Data Bits:", {310, 38, 47, 13}, true);
        row("BitsCmb", "QComboBox", "8", {382, 35, 193, 21}, true);
        row("StopLbl", "QLabel", "Stop Bit:", {8, 65, 41, 13}, true);
        row("StopCmb", "QComboBox", "1", {80, 62, 193, 21}, true);
        row("PrtyLbl", "QLabel", "Parity:", {310, 65, 32, 13}, true);
        row("PrtyCmb", "QComboBox", "None", {382, 62, 193, 21}, true);
        row("ConBtn", "QPushButton", "Connect", {8, 89, 568, 25}, true);
        row("SendEdt", "QLineEdit", "", {8, 120, 472, 21}, false);
        row("PlusLbl", "QLabel", "+", {486, 123, 8, 13}, false);
        row("ApendCmb", "QComboBox", "CR + LF", {500, 120, 76, 21}, false);
        row("ASCIIBtn", "QPushButton", "Send ASCII", {8, 147, 76, 25}, false);
        row("HexBtn", "QPushButton", "Send Hex", {90, 147, 76, 25}, false);
        row("DecimalBtn", "QPushButton", "Send Decimal", {172, 147, 76, 25}, false);
        row("CRBtn", "QPushButton", "Send CR", {254, 147, 76, 25}, false);
        row("LFBtn", "QPushButton", "Send LF", {336, 147, 76, 25}, false);
        row("CRLFBtn", "QPushButton", "Send CRLF", {418, 147, 76, 25}, false);
        row("ClearBtn", "QPushButton", "Clear", {500, 147, 76, 25}, false);
        row("SendAMem", "TrafficView", "", {8, 178, 185, 89}, false);
        row("SendHMem", "TrafficView", "", {199, 178, 185, 89}, false);
        row("SendDMem", "TrafficView", "", {390, 178, 185, 89}, false);
        row("RecAMem", "TrafficView", "", {8, 273, 185, 89}, false);
        row("RecHMem", "TrafficView", "", {199, 273, 185, 89}, false);
        row("RecDMem", "TrafficView", "", {390, 273, 185, 89}, false);
        row("NoteLbl", "QLabel", "", {8, 368, 567, 69}, true);
        row("DateLbl", "QLabel", "Mar2016", {151, 443, 42, 13}, true);
        row("com0comLbl", "QLabel", "Download com0com", {290, 443, 94, 13}, true);
        row("HardwareLbl", "QLabel", "Make your own hardware + Help", {419, 443, 157, 13}, true);
    }
    void controls() {
        QFETCH(QString, name);
        QFETCH(QByteArray, kind);
        QFETCH(QString, text);
        QFETCH(QRect, place);
        QFETCH(bool, enabled);
        auto frm = makeWindow();
        auto* control = frm->findChild<QWidget*>(name);
        QVERIFY2(control, qPrintable(name));
        QVERIFY(control->inherits(kind.constData()));
        QCOMPARE(control->isEnabled(), enabled);
        // A label may widen to fit its text in a substitute font; everything else keeps its place.
        if (auto* label = qobject_cast<QLabel*>(control)) {
            QCOMPARE(label->y(), place.y());
            QVERIFY(label->width() >= place.width());
            QVERIFY(label->sizeHint().width() <= label->width() || label->wordWrap());
            if (!text.isEmpty())
                QCOMPARE(label->text(), text);
        } else {
            QCOMPARE(control->geometry(), place);
        }
        if (auto* edit = qobject_cast<QLineEdit*>(control))
            QCOMPARE(edit->text(), text);
        if (auto* button = qobject_cast<QPushButton*>(control)) {
            QCOMPARE(button->text(), text);
            QVERIFY(button->fontMetrics().horizontalAdvance(text) < button->width());
        }
        if (auto* combo = qobject_cast<QComboBox*>(control)) {
            QCOMPARE(combo->currentText(), text);
            QVERIFY(!combo->isEditable());
        }
    }

    void listEntries() {
        auto frm = makeWindow();
        QCOMPARE(
            comboEntries(frm->findChild<QComboBox*>(QStringLiteral("RateCmb"))),
            (QStringList{QStringLiteral("110"), QStringLiteral("300"), QStringLiteral("600"),
                         QStringLiteral("1200"), QStringLiteral("2400"), QStringLiteral("4800"),
                         QStringLiteral("9600"), QStringLiteral("14400"), QStringLiteral("19200"),
                         QStringLiteral("38400"), QStringLiteral("56000"), QStringLiteral("57600"),
                         QStringLiteral("115200"), QStringLiteral("128000"),
                         QStringLiteral("256000")}));
        QCOMPARE(comboEntries(frm->findChild<QComboBox*>(QStringLiteral("BitsCmb"))),
                 (QStringList{QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7"),
                              QStringLiteral("8")}));
        QCOMPARE(comboEntries(frm->findChild<QComboBox*>(QStringLiteral("StopCmb"))),
                 (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
        QCOMPARE(
            comboEntries(frm->findChild<QComboBox*>(QStringLiteral("PrtyCmb"))),
            (QStringList{QStringLiteral("None"), QStringLiteral("Odd"), QStringLiteral("Even")}));
        QCOMPARE(comboEntries(frm->findChild<QComboBox*>(QStringLiteral("ApendCmb"))),
                 (QStringList{QStringLiteral("None"), QStringLiteral("CR"), QStringLiteral("LF"),
                              QStringLiteral("CR + LF")}));
        QCOMPARE(comboEntries(frm->findChild<QComboBox*>(QStringLiteral("ComCmb"))),
                 (QStringList{QStringLiteral("None"), QStringLiteral("Keldora virtual port"),
                              QStringLiteral("Keldora network port"), QStringLiteral("ttyS0"),
                              QStringLiteral("ttyUSB0")}));
    }

    void texts() {
        auto frm = makeWindow();
        QCOMPARE(
            frm->findChild<QLabel*>(QStringLiteral("NoteLbl"))->text(),
            QStringLiteral("Note that Serial to WiFi buffer size is 1024 bytes and WiFi to Serial "
                           "buffer size is 255 bytes, limit your data size to these values.\n"
                           "Create a pair of virtual serial ports connected together using "
                           "\"com0com\" software to forward data to another serial port and use "
                           "it by other softwares."));
        QCOMPARE(frm->findChild<QLineEdit*>(QStringLiteral("SendEdt"))->placeholderText(),
                 QStringLiteral("ASCII (test) or Hex (74 65 73 74) or Decimal (116 101 115 116)"));
        QCOMPARE(frm->findChild<QLabel*>(QStringLiteral("WebImg"))->toolTip(),
                 QStringLiteral("Web Version"));
        QCOMPARE(frm->findChild<QLabel*>(QStringLiteral("SettingsImg"))->toolTip(),
                 QStringLiteral("Device Settings"));
        for (const char* link : {"AboutLbl", "com0comLbl", "HardwareLbl"}) {
            auto* label = frm->findChild<QLabel*>(QString::fromLatin1(link));
            QVERIFY(label->font().underline());
            QCOMPARE(label->cursor().shape(), Qt::PointingHandCursor);
        }
        QCOMPARE(frm->font().pixelSize(), 11);
        // The character views show line breaks and control bytes their own way.
        for (const char* name : {"SendAMem", "RecAMem"})
            QVERIFY(frm->findChild<TrafficView*>(QString::fromLatin1(name))->isCharacterView());
        for (const char* name : {"SendHMem", "SendDMem", "RecHMem", "RecDMem"})
            QVERIFY(!frm->findChild<TrafficView*>(QString::fromLatin1(name))->isCharacterView());
        auto* timer = frm->findChild<QTimer*>(QStringLiteral("ComTim"));
        QVERIFY(timer);
        QCOMPARE(timer->interval(), 5);
        QCOMPARE(timer->timerType(), Qt::PreciseTimer);
        QVERIFY(!timer->isActive());
    }

    // The cue text shows only while the send field is empty and does not have the focus.
    void cueText() {
        const QString cue =
            QStringLiteral("ASCII (test) or Hex (74 65 73 74) or Decimal (116 101 115 116)");
        auto frm = makeWindow();
        frm->show();
        QVERIFY(QTest::qWaitForWindowActive(frm.get()));
        auto* field = frm->findChild<QLineEdit*>(QStringLiteral("SendEdt"));
        auto* address = frm->findChild<QLineEdit*>(QStringLiteral("IpEdt"));
        field->setEnabled(true); // as Connect leaves it
        QCOMPARE(field->placeholderText(), cue);

        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        QCOMPARE(field->placeholderText(), QString());
        QTest::keyClicks(field, QStringLiteral("ab"));
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClick(field, Qt::Key_Backspace);
        QCOMPARE(field->text(), QString());
        QCOMPARE(field->placeholderText(), QString());

        address->setFocus();
        QTRY_VERIFY(!field->hasFocus());
        QCOMPARE(field->placeholderText(), cue);
        // Focused again and then disabled (Disconnect): the focus leaves and the cue is back.
        field->setFocus();
        QTRY_COMPARE(field->placeholderText(), QString());
        field->setEnabled(false);
        QTRY_COMPARE(field->placeholderText(), cue);
    }

    // Whatever font the labels get, none reaches into the window's 8-pixel margin, and each
    // still shows its whole text.
    void labelsWithinTheMargin() {
        auto frm = makeWindow();
        for (QLabel* label : frm->findChildren<QLabel*>()) {
            const QString name = label->objectName();
            QVERIFY2(label->x() >= 8, qPrintable(name));
            QVERIFY2(label->x() + label->width() <= 576, qPrintable(name));
            if (!label->wordWrap() && label->pixmap().isNull())
                QVERIFY2(label->sizeHint().width() <= label->width(), qPrintable(name));
        }
        auto* hardware = frm->findChild<QLabel*>(QStringLiteral("HardwareLbl"));
        QCOMPARE(hardware->x() + hardware->width(), 576);
    }

    // The designed order, with the two pictures after the address field beside them and the three
    // link labels after the views, at the bottom of the window.
    void tabOrderAndFocus() {
        auto frm = makeWindow();
        const QStringList expected{QStringLiteral("IpEdt"),       QStringLiteral("WebImg"),
                                   QStringLiteral("SettingsImg"), QStringLiteral("ComCmb"),
                                   QStringLiteral("RateCmb"),     QStringLiteral("BitsCmb"),
                                   QStringLiteral("StopCmb"),     QStringLiteral("PrtyCmb"),
                                   QStringLiteral("ConBtn"),      QStringLiteral("SendEdt"),
                                   QStringLiteral("ApendCmb"),    QStringLiteral("ASCIIBtn"),
                                   QStringLiteral("DecimalBtn"),  QStringLiteral("CRBtn"),
                                   QStringLiteral("LFBtn"),       QStringLiteral("CRLFBtn"),
                                   QStringLiteral("HexBtn"),      QStringLiteral("ClearBtn"),
                                   QStringLiteral("SendAMem"),    QStringLiteral("SendHMem"),
                                   QStringLiteral("SendDMem"),    QStringLiteral("RecAMem"),
                                   QStringLiteral("RecHMem"),     QStringLiteral("RecDMem"),
                                   QStringLiteral("AboutLbl"),    QStringLiteral("com0comLbl"),
                                   QStringLiteral("HardwareLbl")};
        QStringList chain;
        QWidget* start = frm->findChild<QWidget*>(QStringLiteral("IpEdt"));
        QWidget* widget = start;
        do {
            if (expected.contains(widget->objectName()))
                chain << widget->objectName();
            widget = widget->nextInFocusChain();
        } while (widget != start && chain.size() < expected.size());
        QCOMPARE(chain, expected);
        const QStringList links{QStringLiteral("WebImg"), QStringLiteral("SettingsImg"),
                                QStringLiteral("AboutLbl"), QStringLiteral("com0comLbl"),
                                QStringLiteral("HardwareLbl")};
        for (QLabel* label : frm->findChildren<QLabel*>())
            QCOMPARE(label->focusPolicy(),
                     links.contains(label->objectName()) ? Qt::TabFocus : Qt::NoFocus);

        frm->show();
        QVERIFY(QTest::qWaitForWindowActive(frm.get()));
        QCOMPARE(QApplication::focusWidget(), start);

        // Tab itself, not connected: the disabled send controls and views are skipped, and
        // Shift+Tab walks back the same way.
        const QStringList walk{
            QStringLiteral("WebImg"),     QStringLiteral("SettingsImg"), QStringLiteral("ComCmb"),
            QStringLiteral("RateCmb"),    QStringLiteral("BitsCmb"),     QStringLiteral("StopCmb"),
            QStringLiteral("PrtyCmb"),    QStringLiteral("ConBtn"),      QStringLiteral("AboutLbl"),
            QStringLiteral("com0comLbl"), QStringLiteral("HardwareLbl"), QStringLiteral("IpEdt")};
        QStringList walked;
        for (qsizetype i = 0; i < walk.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            walked << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(walked, walk);
        QStringList back;
        for (qsizetype i = 0; i < walk.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
            back.prepend(QApplication::focusWidget()->objectName());
        }
        QCOMPARE(back, QStringList{walk.last()} + walk.first(walk.size() - 1));
    }

    // The port list follows the system whenever it is opened and keeps the selection it can.
    void portListRefresh() {
        systemPorts = {QStringLiteral("ttyUSB5"), QStringLiteral("ttyS0")};
        auto frm = makeWindow();
        auto* ports = frm->findChild<QComboBox*>(QStringLiteral("ComCmb"));
        QCOMPARE(ports->currentText(), QStringLiteral("None"));

        ports->setCurrentIndex(ports->findText(QStringLiteral("ttyUSB5")));
        systemPorts = {QStringLiteral("TTYUSB5"), QStringLiteral("ttyACM0")};
        frm->ComCmbDropDown();
        QCOMPARE(comboEntries(ports),
                 (QStringList{QStringLiteral("None"), QStringLiteral("Keldora virtual port"),
                              QStringLiteral("Keldora network port"), QStringLiteral("ttyACM0"),
                              QStringLiteral("TTYUSB5")}));
        QCOMPARE(ports->currentText(), QStringLiteral("TTYUSB5"));

        // The adapter is unplugged: its entry goes and nothing is selected.
        systemPorts = {QStringLiteral("ttyACM0")};
        frm->ComCmbDropDown();
        QCOMPARE(ports->currentIndex(), -1);

        // Opening the list on screen refreshes it the same way.
        systemPorts = {QStringLiteral("ttyACM0"), QStringLiteral("ttyACM1")};
        frm->show();
        ports->showPopup();
        QCOMPARE(ports->count(), 5);
        ports->hidePopup();
    }
};

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
