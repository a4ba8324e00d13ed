#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "app/HelpPages.h"

using namespace keldora;

namespace {

const QString kShipped = QStringLiteral("share/keldora/help");

bool makeFile(const QString& path) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("<!DOCTYPE html>\n") > 0;
}

QString readText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace

class tst_HelpPages : public QObject {
    Q_OBJECT

private slots:
    void lookup_data() {
        QTest::addColumn<QString>("appDir");    // relative to a temporary root
        QTest::addColumn<QStringList>("pages"); // files created there, relative to the root
        QTest::addColumn<QString>("found");     // relative to the root; empty: nothing found
        QTest::addRow("installed layout: bin beside share")
            << QStringLiteral("bin") << QStringList{kShipped + QStringLiteral("/index.html")}
            << kShipped + QStringLiteral("/index.html");
        QTest::addRow("build tree: executable at the top")
            << QString() << QStringList{kShipped + QStringLiteral("/index.html")}
            << kShipped + QStringLiteral("/index.html");
        QTest::addRow("both present: the installed layout wins")
            << QStringLiteral("bin")
            << QStringList{kShipped + QStringLiteral("/index.html"),
                           QStringLiteral("bin/") + kShipped + QStringLiteral("/index.html")}
            << kShipped + QStringLiteral("/index.html");
        QTest::addRow("only the other page is there")
            << QStringLiteral("bin") << QStringList{kShipped + QStringLiteral("/about.html")}
            << QString();
        QTest::addRow("nothing shipped") << QStringLiteral("bin") << QStringList{} << QString();
    }
    void lookup() {
        QFETCH(QString, appDir);
        QFETCH(QStringList, pages);
        QFETCH(QString, found);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QVERIFY(QDir(root.path()).mkpath(appDir.isEmpty() ? QStringLiteral(".") : appDir));
        for (const QString& page : pages)
            QVERIFY(makeFile(root.filePath(page)));

        const QString result = findHelpPage(root.filePath(appDir), QString(kHelpPageFile));
        if (found.isEmpty()) {
            QCOMPARE(result, QString());
        } else {
            QCOMPARE(QFileInfo(result).canonicalFilePath(),
                     QFileInfo(root.filePath(found)).canonicalFilePath());
            QVERIFY(QFileInfo(result).isAbsolute());
        }
    }

    void folderNamedLikeThePageIsNoPage() {
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath(kShipped + QStringLiteral("/index.html")));
        QCOMPARE(findHelpPage(root.path(), QString(kHelpPageFile)), QString());
    }

    void foundPageOpensAsLocalFile() {
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("bin")));
        QVERIFY(makeFile(root.filePath(kShipped + QStringLiteral("/about.html"))));
        const QUrl url = helpPageUrl(root.filePath(QStringLiteral("bin")), QString(kAboutPageFile));
        QVERIFY(url.isLocalFile());
        QCOMPARE(
            QFileInfo(url.toLocalFile()).canonicalFilePath(),
            QFileInfo(root.filePath(kShipped + QStringLiteral("/about.html"))).canonicalFilePath());
    }

    // Without a shipped copy the link still goes somewhere: where an installation puts it.
    void missingPageFallsBackToTheInstalledPlace() {
        QTemporaryDir root;
        const QUrl url = helpPageUrl(root.path(), QString(kAboutPageFile));
        QVERIFY(url.isValid());
        QVERIFY(url.isLocalFile());
        QVERIFY(QFileInfo(url.toLocalFile()).isAbsolute());
        QVERIFY2(url.toLocalFile().endsWith(QStringLiteral("/keldora/help/about.html")),
                 qPrintable(url.toString()));
    }

    // The build tree holds every page where the program looks for it from its own folder.
    void buildTreeHoldsThePages_data() {
        QTest::addColumn<QString>("page");
        QTest::addRow("help") << QStringLiteral("index.html");
        QTest::addRow("about") << QStringLiteral("about.html");
        QTest::addRow("style sheet") << QStringLiteral("style.css");
    }
    void buildTreeHoldsThePages() {
        QFETCH(QString, page);
        const QString path = findHelpPage(QStringLiteral(KELDORA_EXE_DIR), page);
        QVERIFY2(!path.isEmpty(),
                 qPrintable(page + QStringLiteral(" not found from " KELDORA_EXE_DIR)));
        QVERIFY(QFileInfo(path).size() > 0);
    }

    // Pages are read offline: every link to a file must resolve, and nothing may be fetched.
    void pagesAreSelfContained_data() {
        QTest::addColumn<QString>("page");
        QTest::addRow("help") << QStringLiteral("index.html");
        QTest::addRow("about") << QStringLiteral("about.html");
    }
    void pagesAreSelfContained() {
        QFETCH(QString, page);
        const QString path = findHelpPage(QStringLiteral(KELDORA_EXE_DIR), page);
        QVERIFY(!path.isEmpty());
        const QString html = readText(path);
        QVERIFY(html.startsWith(QStringLiteral("<!DOCTYPE html>")));
        QVERIFY(html.contains(QStringLiteral("<html lang=\"en\">")));
        QVERIFY(!html.contains(QStringLiteral("<script"), Qt::CaseInsensitive));
        QVERIFY(!html.contains(QStringLiteral("@import"), Qt::CaseInsensitive));

        static const QRegularExpression resource(
            QStringLiteral("<(?:link|img|script|iframe)\\b[^>]*"
                           "\\b(?:href|src)=\"([^\"]*)\""));
        for (auto match = resource.globalMatch(html); match.hasNext();) {
            const QString target = match.next().captured(1);
            QVERIFY2(!target.contains(QStringLiteral("//")),
                     qPrintable(QStringLiteral("fetched: ") + target));
        }

        static const QRegularExpression anchor(QStringLiteral("<a\\b[^>]*\\bhref=\"([^\"]*)\""));
        static const QRegularExpression id(QStringLiteral("\\bid=\"([^\"]*)\""));
        QStringList ids;
        for (auto match = id.globalMatch(html); match.hasNext();)
            ids << match.next().captured(1);
        for (auto match = anchor.globalMatch(html); match.hasNext();) {
            const QString target = match.next().captured(1);
            if (target.startsWith(QStringLiteral("https://")))
                continue;
            const qsizetype hash = target.indexOf(u'#');
            const QString file = hash < 0 ? target : target.left(hash);
            const QString fragment = hash < 0 ? QString() : target.mid(hash + 1);
            if (!file.isEmpty())
                QVERIFY2(QFileInfo::exists(QFileInfo(path).dir().filePath(file)),
                         qPrintable(target));
            if (file.isEmpty() && !fragment.isEmpty())
                QVERIFY2(ids.contains(fragment), qPrintable(QStringLiteral("no anchor ") + target));
        }
    }

    void aboutPageCarriesTheVersion() {
        const QString html =
            readText(findHelpPage(QStringLiteral(KELDORA_EXE_DIR), QString(kAboutPageFile)));
        QVERIFY(html.contains(QStringLiteral("<dd id=\"version\">" KELDORA_VERSION "</dd>")));
        QVERIFY(!html.contains(u'@'));
        QVERIFY(html.contains(QStringLiteral("MIT License")));
    }

    // Users copy this line as it stands; Keldora lists the first link in its port list.
    void helpPageGivesTheSocatCommand() {
        const QString html =
            readText(findHelpPage(QStringLiteral(KELDORA_EXE_DIR), QString(kHelpPageFile)));
        QVERIFY(html.contains(QStringLiteral("<code>socat -d -d pty,raw,echo=0,link=/tmp/ttyV0 "
                                             "pty,raw,echo=0,link=/tmp/ttyV1</code>")));
    }
};

QTEST_GUILESS_MAIN(tst_HelpPages)
#include "tst_helppages.moc"
