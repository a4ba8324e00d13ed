#include <QTest>

#include "app/ErrorText.h"

using namespace keldora;

class tst_ErrorText : public QObject {
    Q_OBJECT

private slots:
    void fullStop_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::addRow("plain message gains a full stop")
            << QStringLiteral("Input/output error") << QStringLiteral("Input/output error.");
        QTest::addRow("closing quote sorts before the stop")
            << QStringLiteral("Failed to get data for 'Rate'")
            << QStringLiteral("Failed to get data for 'Rate'");
        QTest::addRow("full stop kept single")
            << QStringLiteral("Done.") << QStringLiteral("Done.");
        QTest::addRow("exclamation sorts before the stop")
            << QStringLiteral("Stop!") << QStringLiteral("Stop!");
        QTest::addRow("closing parenthesis sorts before the stop")
            << QStringLiteral("Failed (5)") << QStringLiteral("Failed (5)");
        QTest::addRow("digit sorts after the stop")
            << QStringLiteral("Error 5") << QStringLiteral("Error 5.");
        QTest::addRow("empty message stays empty") << QString() << QString();
    }
    void fullStop() {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(withFullStop(message), shown);
    }

    void title_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("title");
        QTest::addRow("first letter kept as it is")
            << QStringLiteral("/usr/bin/keldora") << QStringLiteral("keldora");
        QTest::addRow("up to the first full stop")
            << QStringLiteral("C:/Apps/KELDORA.v1.exe") << QStringLiteral("Keldora");
        QTest::addRow("later letters in lower case")
            << QStringLiteral("/x/Tst_MainWindow") << QStringLiteral("Tst_mainwindow");
    }
    void title() {
        QFETCH(QString, path);
        QFETCH(QString, title);
        QCOMPARE(applicationTitle(path), title);
    }
};

QTEST_GUILESS_MAIN(tst_ErrorText)
#include "tst_errortext.moc"
