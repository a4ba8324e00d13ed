#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <functional>
#include <memory>

#include "app/ErrorText.h"
#include "app/MainU.h"
#include "app/PageViewer.h"
#include "app/UserPrompts.h"
#include "ports/VirtualPort.h"
#include "tests/support/FakeDevice.h"
#include "tests/support/LoopbackGuard.h"
#include "tests/support/RecordingPrompts.h"
#include "tests/support/ThreadSanitizer.h"

using namespace keldora;

namespace {

constexpr int kCreditWidth = 107; // the credit line's place in the window, in pixels

// Resolves symbolic links and ".." so that two spellings of one file compare equal. Qt returns an
// empty string when the file does not exist.
QString canonical(const QString& path) {
    return QFileInfo(path).canonicalFilePath();
}

} // namespace

class tst_WebLinks : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDir;
    std::shared_ptr<test::RecordingPrompts> prompts;
    QStringList opened;      // the addresses handed to the desktop, as text
    bool openerWorks = true; // what the desktop's opener reports

    std::unique_ptr<TMainFrm> makeWindow(const test::FakeDevice* device = nullptr) {
        prompts = std::make_shared<test::RecordingPrompts>();
        prompts->defaultAnswer = true;
        opened.clear();
        openerWorks = true;
        MainSeams seams;
        seams.prompts = prompts;
        seams.readPortList = [] { return QStringList{}; };
        seams.openUrl = [this](const QString& address, const std::function<void(bool)>& told) {
            opened << address;
            told(openerWorks);
        };
        seams.settingsFile = settingsDir.filePath(QStringLiteral("Keldora.conf"));
        seams.hostNameAddress = [] { return Ipv4Address::fromText("127.0.0.1"); };
        seams.listenerPort = 0;
        if (device != nullptr)
            seams.devicePort = device->port();
        auto frm = std::make_unique<TMainFrm>(seams);
        test::keepDeviceOnLoopback(*frm);
        frm->show();
        if (!QTest::qWaitForWindowExposed(frm.get()))
            return nullptr;
        return frm;
    }

    // Finds a child by object name and type, and gives null when either does not match. The type
    // defaults to QLabel because the links are labels; fields and buttons must name their type.
    template <typename T = QLabel> static T* control(const TMainFrm& frm, const char* name) {
        return frm.findChild<T*>(QString::fromLatin1(name));
    }

    // Replaces the field's text the way a user does: select all, delete, type.
    static void typeAddress(TMainFrm& frm, const QString& text) {
        auto* field = control<QLineEdit>(frm, "IpEdt");
        field->setFocus();
        field->selectAll();
        // Delete is a separate step so that an empty text still clears the field: keyClicks() with
        // nothing to type would leave the old address in place.
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, text);
    }

    // Clicks a control and returns the one address it handed over (empty when none or several).
    QString click(TMainFrm& frm, const char* name) {
        const qsizetype before = opened.size();
        QTest::mouseClick(control(frm, name), Qt::LeftButton);
        return opened.size() == before + 1 ? opened.last() : QString();
    }

private slots:
    // Runs before the other tests; if it fails, Qt Test does not run them, as they would have no
    // place for the settings file.
    void initTestCase() { QVERIFY(settingsDir.isValid()); }

    void devicePages_data() {
        QTest::addColumn<bool>("edit");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("settingsPage");
        QTest::addColumn<QString>("webPage");
        QTest::addRow("address as the window opens")
            << false << QString() << QStringLiteral("http://192.168.4.1/set")
            << QStringLiteral("http://192.168.4.1/");
        QTest::addRow("address edited to 127.0.0.7")
            << true << QStringLiteral("127.0.0.7") << QStringLiteral("http://127.0.0.7/set")
            << QStringLiteral("http://127.0.0.7/");
        QTest::addRow("host name")
            << true << QStringLiteral("bridge.local") << QStringLiteral("http://bridge.local/set")
            << QStringLiteral("http://bridge.local/");
        QTest::addRow("empty field")
            << true << QString() << QStringLiteral("http:///set") << QStringLiteral("http:///");
        QTest::addRow("spaces at both ends")
            << true << QStringLiteral("  127.0.0.7 ") << QStringLiteral("http://127.0.0.7/set")
            << QStringLiteral("http://127.0.0.7/");
        QTest::addRow("only spaces") << true << QStringLiteral("   ")
                                     << QStringLiteral("http:///set") << QStringLiteral("http:///");
        // No valid URL, yet the opener and the box get the address as typed.
        QTest::addRow("a space inside")
            << true << QStringLiteral("my host") << QStringLiteral("http://my host/set")
            << QStringLiteral("http://my host/");
    }
    void devicePages() {
        QFETCH(bool, edit);
        QFETCH(QString, address);
        QFETCH(QString, settingsPage);
        QFETCH(QString, webPage);
        auto frm = makeWindow();
        QVERIFY(frm);
        if (edit)
            typeAddress(*frm, address);

        QCOMPARE(click(*frm, "SettingsImg"), settingsPage);
        QCOMPARE(click(*frm, "WebImg"), webPage);
        // An opener that fails leaves the address, whole, in the box to copy it from.
        openerWorks = false;
        QCOMPARE(click(*frm, "SettingsImg"), settingsPage);
        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes.last().address, settingsPage);
        prompts->boxes.clear();
        openerWorks = true;
        // The field is read at every click, not once.
        typeAddress(*frm, QStringLiteral("127.1.2.3"));
        QCOMPARE(click(*frm, "SettingsImg"), QStringLiteral("http://127.1.2.3/set"));
        QVERIFY(prompts->boxes.isEmpty());
    }

    void com0comPage() {
        auto frm = makeWindow();
        QVERIFY(frm);
        QCOMPARE(click(*frm, "com0comLbl"), QStringLiteral("https://com0com.sourceforge.net/"));
        // Where Keldora makes its own virtual port, the note and the link point to it.
        for (const char* name : {"com0comLbl", "NoteLbl"})
            QCOMPARE(
                control(*frm, name)->toolTip().contains(QStringLiteral("\"Keldora virtual port\"")),
                virtualPortAvailable());
    }

    // The shipped pages open in the program's own read-only viewer, whatever the desktop's
    // opener could do (a desktop without a browser may open them as text in an editor): they
    // come from the build tree, found from the running program's folder.
    void shippedPages_data() {
        QTest::addColumn<QByteArray>("label");
        QTest::addColumn<QString>("page");
        QTest::addColumn<bool>("openerWorks");
        // Crosses both pages with both opener results, giving four rows. The expected outcome is
        // the same in all of them, which shows that the opener plays no part.
        for (const bool works : {true, false}) {
            const char* opener = works ? "an opener that works" : "an opener that fails";
            QTest::addRow("Make your own hardware + Help, %s", opener)
                << QByteArray("HardwareLbl") << QStringLiteral("index.html") << works;
            QTest::addRow("author credit, %s", opener)
                << QByteArray("AboutLbl") << QStringLiteral("about.html") << works;
        }
    }
    void shippedPages() {
        QFETCH(QByteArray, label);
        QFETCH(QString, page);
        QFETCH(bool, openerWorks);
        auto frm = makeWindow();
        QVERIFY(frm);
        // The local variable from QFETCH hides the field, hence the explicit this. It must follow
        // makeWindow(), which sets the field to true.
        this->openerWorks = openerWorks;
        QTest::mouseClick(control(*frm, label.constData()), Qt::LeftButton);
        QVERIFY(opened.isEmpty()); // the desktop is not asked
        auto* viewer = frm->findChild<PageViewer*>();
        QVERIFY(viewer);
        // The viewer is found as a child of the main window yet must be a top-level window of its
        // own, not a panel inside it.
        QVERIFY(viewer->isWindow());
        QTRY_VERIFY(viewer->isVisible());
        // Both sides go through canonical() because the build directory and the path found from
        // the running program may spell the same file differently.
        QCOMPARE(canonical(viewer->page().toLocalFile()),
                 canonical(QStringLiteral(KELDORA_HELP_BUILD_DIR "/") + page));
        auto* browser = viewer->findChild<QTextBrowser*>();
        QVERIFY(browser->isReadOnly());
        QVERIFY(browser->toPlainText().contains(QStringLiteral("Keldora")));
        QCOMPARE(viewer->windowTitle(), browser->documentTitle());
        QVERIFY(!viewer->windowTitle().isEmpty());
        QVERIFY(prompts->boxes.isEmpty());
    }

    // Every link is reached with Tab and opened with Enter, Return or Space, as with a click.
    void keyboardOpensLinks_data() {
        QTest::addColumn<QByteArray>("link");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("address"); // empty: a shipped page, in the viewer
        const struct {
            const char* name;
            const char* address;
        } links[] = {{"WebImg", "http://127.0.0.7/"},
                     {"SettingsImg", "http://127.0.0.7/set"},
                     {"com0comLbl", "https://com0com.sourceforge.net/"},
                     {"AboutLbl", ""},
                     {"HardwareLbl", ""}};
        const struct {
            const char* name;
            Qt::Key key;
        } keys[] = {{"Return", Qt::Key_Return}, {"Enter", Qt::Key_Enter}, {"Space", Qt::Key_Space}};
        for (const auto& link : links)
            for (const auto& key : keys)
                QTest::addRow("%s, %s", link.name, key.name)
                    << QByteArray(link.name) << int(key.key) << QString::fromLatin1(link.address);
    }
    void keyboardOpensLinks() {
        QFETCH(QByteArray, link);
        QFETCH(int, key);
        QFETCH(QString, address);
        auto frm = makeWindow();
        QVERIFY(frm);
        QVERIFY(QTest::qWaitForWindowActive(frm.get()));
        control<QLineEdit>(*frm, "IpEdt")->setText(QStringLiteral("127.0.0.7"));
        QLabel* target = control(*frm, link.constData());
        QVERIFY(target->focusPolicy() & Qt::TabFocus);
        target->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(target->hasFocus());
        QTest::keyClick(target, Qt::Key(key));
        if (address.isEmpty()) {
            QVERIFY(opened.isEmpty());
            auto* viewer = frm->findChild<PageViewer*>();
            QVERIFY(viewer);
            QTRY_VERIFY(viewer->isVisible());
        } else {
            QCOMPARE(opened, QStringList{address});
            QVERIFY(!frm->findChild<PageViewer*>());
        }
        // Other keys open nothing.
        opened.clear();
        QTest::keyClick(target, Qt::Key_A);
        QTest::keyClick(target, Qt::Key_Return, Qt::ControlModifier);
        QVERIFY(opened.isEmpty());
    }

    // A link with the focus shows a focus frame; without it the same link looks as before.
    void focusFrame_data() {
        QTest::addColumn<QByteArray>("link");
        for (const char* name : {"WebImg", "SettingsImg", "AboutLbl", "com0comLbl", "HardwareLbl"})
            QTest::addRow("%s", name) << QByteArray(name);
    }
    void focusFrame() {
        if (test::kThreadSanitizer)
            QSKIP(test::kQtThreadsUnseen);
        QFETCH(QByteArray, link);
        auto frm = makeWindow();
        QVERIFY(frm);
        QVERIFY(QTest::qWaitForWindowActive(frm.get()));
        QLabel* target = control(*frm, link.constData());
        // Paints the label alone into an image of its own size. The fill is needed because a new
        // QImage holds undefined pixels, which could make two equal looks differ.
        const auto look = [target] {
            QImage image(target->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            target->render(&image);
            return image;
        };
        const QImage unfocused = look();
        target->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(target->hasFocus());
        QVERIFY(look() != unfocused);
        // Focus moves to another control rather than being cleared, as when a user tabs onwards.
        // The final comparison then shows that the frame leaves no trace.
        control<QLineEdit>(*frm, "IpEdt")->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(!target->hasFocus());
        QCOMPARE(look(), unfocused);
    }

    // The viewer opens centred on the window, as far as the screen allows, and Esc or Ctrl+W
    // closes it; opened again it comes back where the window is now.
    void viewerPlacementAndKeys_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addRow("Esc") << int(Qt::Key_Escape) << int(Qt::NoModifier);
        QTest::addRow("Ctrl+W") << int(Qt::Key_W) << int(Qt::ControlModifier);
    }
    // Opens the viewer, closes it by key, moves the main window and opens the viewer again from
    // another link. The same viewer pointer is used throughout, so the test relies on closing
    // hiding the viewer and not deleting it.
    void viewerPlacementAndKeys() {
        if (test::kThreadSanitizer)
            QSKIP(test::kQtThreadsUnseen);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        auto frm = makeWindow();
        QVERIFY(frm);
        const QRect screen = frm->screen()->availableGeometry();
        QTest::mouseClick(control(*frm, "HardwareLbl"), Qt::LeftButton);
        auto* viewer = frm->findChild<PageViewer*>();
        QVERIFY(viewer);
        QVERIFY(QTest::qWaitForWindowExposed(viewer));
        // The expected place is computed from the window's frame and the viewer's actual size, so
        // the check holds for whatever sizes the platform gives. The arithmetic itself is covered
        // by centredPlace().
        QCOMPARE(viewer->pos(),
                 PageViewer::centredPlace(frm->frameGeometry(), viewer->size(), screen).topLeft());
        // Not the screen's corner, where a new window lands when nobody places it.
        QVERIFY(viewer->pos() != screen.topLeft());

        QVERIFY(QTest::qWaitForWindowActive(viewer));
        // The key goes to the text browser inside the viewer, where a reader's focus would be, so
        // closing must work from there and not only from the outer window.
        QTest::keyClick(viewer->findChild<QTextBrowser*>(), Qt::Key(key),
                        Qt::KeyboardModifiers(modifiers));
        QTRY_VERIFY(!viewer->isVisible());
        // Closing the viewer must leave the main window open.
        QVERIFY(frm->isVisible());

        // Moves the owner so that a remembered viewer position would no longer match the place
        // expected below.
        frm->move(frm->pos() + QPoint(40, 30));
        QTRY_COMPARE(frm->frameGeometry().topLeft(), frm->pos());
        QTest::mouseClick(control(*frm, "AboutLbl"), Qt::LeftButton);
        QTRY_VERIFY(viewer->isVisible());
        QCOMPARE(viewer->pos(),
                 PageViewer::centredPlace(frm->frameGeometry(), viewer->size(), screen).topLeft());
    }

    void centredPlace_data() {
        QTest::addColumn<QRect>("owner");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QRect>("place");
        const QRect screen(0, 0, 1920, 1080);
        // Centring adds half the size difference to the owner's corner: 600 + (584 - 680) / 2 =
        // 552 and 300 + (464 - 600) / 2 = 232.
        QTest::addRow("centred on the owner")
            << QRect(600, 300, 584, 464) << QSize(680, 600) << screen << QRect(552, 232, 680, 600);
        QTest::addRow("owner at the top left corner: kept on the screen")
            << QRect(0, 0, 584, 464) << QSize(680, 600) << screen << QRect(0, 0, 680, 600);
        // Centring alone would give 1452, 732. The furthest corner that keeps the viewer on the
        // screen is 1920 - 680 = 1240 and 1080 - 600 = 480, so both coordinates are pulled back.
        QTest::addRow("owner at the bottom right corner: kept on the screen")
            << QRect(1500, 800, 584, 464) << QSize(680, 600) << screen
            << QRect(1240, 480, 680, 600);
        // Centring gives x = 1920 - 48 = 1872, which lies on the neighbouring monitor. The limit
        // is this screen's left edge at 1920, not zero.
        QTest::addRow("screen not at the origin (a second monitor)")
            << QRect(1920, 0, 584, 464) << QSize(680, 600) << QRect(1920, 0, 1280, 1024)
            << QRect(1920, 0, 680, 600);
        // Neither direction fits: 680 exceeds 640 and 600 exceeds 480. The top left corner wins
        // over the bottom right one, and the size is not reduced.
        QTest::addRow("larger than the screen: its top left corner on the screen")
            << QRect(100, 100, 584, 464) << QSize(680, 600) << QRect(0, 0, 640, 480)
            << QRect(0, 0, 680, 600);
        // A null rectangle means no limits, so the plain centred result stays, negative
        // coordinates included: (584 - 680) / 2 = -48 and (464 - 600) / 2 = -68.
        QTest::addRow("no screen known")
            << QRect(0, 0, 584, 464) << QSize(680, 600) << QRect() << QRect(-48, -68, 680, 600);
    }
    void centredPlace() {
        QFETCH(QRect, owner);
        QFETCH(QSize, size);
        QFETCH(QRect, screen);
        QFETCH(QRect, place);
        QCOMPARE(PageViewer::centredPlace(owner, size, screen), place);
    }

    void clicksWhileForwarding() {
        // Declared before the window so that it is destroyed after it; the window never outlives
        // the device it talks to.
        test::FakeDevice device;
        auto frm = makeWindow(&device);
        QVERIFY(frm);
        typeAddress(*frm, QString::fromStdString(device.host()));
        control<QPushButton>(*frm, "ConBtn")->click();
        QVERIFY(frm->isWorking());
        // The address field is locked while forwarding runs, yet the links below must still read
        // its text.
        QVERIFY(!control<QLineEdit>(*frm, "IpEdt")->isEnabled());

        QCOMPARE(click(*frm, "SettingsImg"), QStringLiteral("http://127.0.0.2/set"));
        QCOMPARE(click(*frm, "WebImg"), QStringLiteral("http://127.0.0.2/"));
        QCOMPARE(click(*frm, "com0comLbl"), QStringLiteral("https://com0com.sourceforge.net/"));
        QVERIFY(frm->isWorking());
        // Opening a page sends nothing to the device: Configure and Start only.
        QCOMPARE(device.frameCount(), std::size_t{2});
        control<QPushButton>(*frm, "ConBtn")->click();
        QVERIFY(!frm->isWorking());
    }

    // Covers a link clicked with the wrong button and two labels that are not links. The record
    // must stay empty after all three clicks.
    void otherClicksOpenNothing() {
        auto frm = makeWindow();
        QVERIFY(frm);
        QTest::mouseClick(control(*frm, "WebImg"), Qt::RightButton);
        QTest::mouseClick(control(*frm, "DateLbl"), Qt::LeftButton);
        QTest::mouseClick(control(*frm, "NoteLbl"), Qt::LeftButton);
        QVERIFY(opened.isEmpty());
    }

    // Black on transparent, 21 by 21, and loaded from the program's own resources.
    void pictures_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addRow("chain link") << QByteArray("WebImg");
        QTest::addRow("gear") << QByteArray("SettingsImg");
    }
    void pictures() {
        QFETCH(QByteArray, name);
        auto frm = makeWindow();
        QVERIFY(frm);
        const QImage image = control(*frm, name.constData())
                                 ->pixmap()
                                 .toImage()
                                 .convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(image.size(), QSize(21, 21));
        // Counts only the two extremes of the 441 pixels. Partly transparent edge pixels fall in
        // neither count but must still be black.
        int opaque = 0;
        int clear = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() == 0) {
                    ++clear;
                    continue;
                }
                // QColor::rgb() sets the top byte to 0xFF whatever the alpha, so black reads
                // 0xFF000000 and the mask reduces it to 0.
                QCOMPARE(pixel.rgb() & 0xFFFFFFu, 0u);
                if (pixel.alpha() == 255)
                    ++opaque;
            }
        }
        // The minimum counts rule out a blank picture and a solid square, which the colour check
        // alone would let through.
        QVERIFY(opaque > 20);
        QVERIFY(clear > 100);
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    }

    void windowIcon() {
        auto frm = makeWindow();
        QVERIFY(frm);
        QVERIFY(!frm->windowIcon().isNull());
        // Exactly one size is expected, so adding another size to the icon means changing this
        // list.
        QCOMPARE(frm->windowIcon().availableSizes(), QList<QSize>{QSize(256, 256)});
    }

    // Inside the viewer, links between the pages stay there and web addresses go to the desktop,
    // or to the address box when it cannot open them.
    void viewerLinks() {
        auto frm = makeWindow();
        QVERIFY(frm);
        openerWorks = false;
        QTest::mouseClick(control(*frm, "HardwareLbl"), Qt::LeftButton);
        auto* viewer = frm->findChild<PageViewer*>();
        QVERIFY(viewer);
        const QString help = canonical(QStringLiteral(KELDORA_HELP_BUILD_DIR "/index.html"));
        const QString about = canonical(QStringLiteral(KELDORA_HELP_BUILD_DIR "/about.html"));

        opened.clear();
        viewer->followLink(QUrl(QStringLiteral("#device")));
        QCOMPARE(canonical(viewer->page().toLocalFile()), help);
        viewer->followLink(QUrl(QStringLiteral("about.html")));
        QCOMPARE(canonical(viewer->page().toLocalFile()), about);
        QCOMPARE(viewer->windowTitle(), QStringLiteral("About Keldora"));
        QVERIFY(opened.isEmpty());

        viewer->followLink(QUrl(QStringLiteral("https://www.qt.io/")));
        QCOMPARE(opened, QStringList{QStringLiteral("https://www.qt.io/")});
        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes.last().address, QStringLiteral("https://www.qt.io/"));
        QCOMPARE(canonical(viewer->page().toLocalFile()), about); // the page stays

        openerWorks = true;
        viewer->followLink(QUrl(QStringLiteral("https://com0com.sourceforge.net/")));
        QCOMPARE(opened.size(), 2);
        QCOMPARE(prompts->boxes.size(), 1);

        // The next shipped page opens in the same viewer.
        QTest::mouseClick(control(*frm, "HardwareLbl"), Qt::LeftButton);
        QCOMPARE(frm->findChildren<PageViewer*>().size(), 1);
        QCOMPARE(canonical(viewer->page().toLocalFile()), help);
    }

    // With no browser a web address is offered in a box to copy it from.
    void webAddressesWithoutBrowser_data() {
        QTest::addColumn<QByteArray>("control");
        QTest::addColumn<QString>("address");
        QTest::addRow("gear") << QByteArray("SettingsImg")
                              << QStringLiteral("http://127.0.0.7/set");
        QTest::addRow("chain link") << QByteArray("WebImg") << QStringLiteral("http://127.0.0.7/");
        QTest::addRow("Download com0com")
            << QByteArray("com0comLbl") << QStringLiteral("https://com0com.sourceforge.net/");
    }
    // The fetched name hides the control() helper inside this test, so the click goes through
    // click(), which looks the label up itself.
    void webAddressesWithoutBrowser() {
        QFETCH(QByteArray, control);
        QFETCH(QString, address);
        auto frm = makeWindow();
        QVERIFY(frm);
        // The blanks around the address must be gone from both the URL given to the opener and the
        // address shown in the box.
        typeAddress(*frm, QStringLiteral(" 127.0.0.7 "));
        openerWorks = false;
        QCOMPARE(click(*frm, control.constData()), address);
        QCOMPARE(prompts->boxes.size(), 1);
        const test::RecordingPrompts::Box& box = prompts->boxes.first();
        QCOMPARE(box.address, address);
        QCOMPARE(box.caption, applicationTitle(QCoreApplication::applicationFilePath()));
        QVERIFY(!box.text.isEmpty());
        QVERIFY(!box.question);
        QVERIFY(box.windowVisible);
        QVERIFY(!frm->findChild<PageViewer*>());
    }

    // The real box: the address sits selected in a read-only field, and Copy puts it on the
    // clipboard.
    void addressBox() {
        const QString address = QStringLiteral("http://127.0.0.7/set");
        QString shown;
        bool readOnly = false;
        QString selected;
        QString copied;
        int polls = 0;
        // Runs from a timer while showAddress() holds the modal box open. Until a box appears it
        // looks again every 10 ms, for at most 500 looks. It only collects values: a failed check
        // in here would leave the lambda before close() and keep the box open.
        std::function<void()> inspect = [&] {
            QWidget* box = QApplication::activeModalWidget();
            if (box == nullptr) {
                if (++polls < 500)
                    QTimer::singleShot(10, inspect);
                return;
            }
            if (auto* field = box->findChild<QLineEdit*>(QStringLiteral("address"))) {
                shown = field->text();
                readOnly = field->isReadOnly();
                selected = field->selectedText();
                // Emptied first so that text left from before cannot pass for the work of the copy
                // button.
                QApplication::clipboard()->clear();
                if (auto* copy = box->findChild<QPushButton*>(QStringLiteral("copy")))
                    copy->click();
                copied = QApplication::clipboard()->text();
            }
            box->close();
        };
        // Must be queued before showAddress(), which does not return until the box is closed. The
        // timer fires once the box's event loop runs.
        QTimer::singleShot(0, inspect);
        MessageBoxPrompts().showAddress(nullptr, QStringLiteral("Keldora"),
                                        QStringLiteral("No web browser could open this address."),
                                        address);
        QCOMPARE(shown, address);
        QVERIFY(readOnly);
        QCOMPARE(selected, address);
        QCOMPARE(copied, address);
    }

    // The credit line names the maker as the about page does, and fits its place in Tahoma.
    void creditLine() {
        auto frm = makeWindow();
        QVERIFY(frm);
        auto* credit = control(*frm, "AboutLbl");
        QFile about(QStringLiteral(KELDORA_HELP_BUILD_DIR "/about.html"));
        QVERIFY(about.open(QIODevice::ReadOnly));
        // Searches the raw HTML, so the label's text must match the page source character for
        // character, with nothing between it and the tags.
        QVERIFY(QString::fromUtf8(about.readAll())
                    .contains(QStringLiteral("<dd id=\"credit\">") + credit->text() +
                              QStringLiteral("</dd>")));

        // QFontInfo tells which font is really in use, while QFont only repeats the request. The
        // skip comes after the comparison with the about page, so that part runs with whatever
        // font is installed.
        if (QFontInfo(credit->font()).family() != QStringLiteral("Tahoma"))
            QSKIP("Tahoma is not installed; the width is checked with it only");
        QVERIFY(QFontMetrics(credit->font()).horizontalAdvance(credit->text()) <= kCreditWidth);
        QCOMPARE(credit->width(), kCreditWidth);
    }
};

// Supplies main() with an application object. The moc file has to be included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(tst_WebLinks)
#include "tst_weblinks.moc"
