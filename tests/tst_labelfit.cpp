#include <QRect>
#include <QTest>

#include "app/LabelFit.h"

using namespace keldora;

namespace {

constexpr int kRightEdge = 576; // 584 pixels wide, an 8-pixel margin

} // namespace

class tst_LabelFit : public QObject {
    Q_OBJECT

private slots:
    void place_data() {
        QTest::addColumn<QRect>("place");
        QTest::addColumn<int>("needed");
        QTest::addColumn<bool>("alignedRight");
        QTest::addColumn<QRect>("fitted");
        QTest::addRow("wide enough: kept")
            << QRect(419, 443, 157, 13) << 150 << false << QRect(419, 443, 157, 13);
        QTest::addRow("exactly wide enough: kept")
            << QRect(8, 11, 49, 13) << 49 << false << QRect(8, 11, 49, 13);
        QTest::addRow("grows rightwards")
            << QRect(8, 11, 49, 13) << 60 << false << QRect(8, 11, 60, 13);
        QTest::addRow("right-aligned grows leftwards")
            << QRect(290, 443, 94, 13) << 100 << true << QRect(284, 443, 100, 13);
        QTest::addRow("at the margin grows leftwards")
            << QRect(419, 443, 157, 13) << 160 << false << QRect(416, 443, 160, 13);
        QTest::addRow("reaches the margin exactly")
            << QRect(400, 0, 100, 13) << 176 << false << QRect(400, 0, 176, 13);
        QTest::addRow("one pixel past the margin")
            << QRect(400, 0, 100, 13) << 177 << false << QRect(399, 0, 177, 13);
    }
    void place() {
        QFETCH(QRect, place);
        QFETCH(int, needed);
        QFETCH(bool, alignedRight);
        QFETCH(QRect, fitted);
        const QRect result = fittedLabelPlace(place, needed, alignedRight, kRightEdge);
        QCOMPARE(result, fitted);
        QVERIFY(result.x() + result.width() <= qMax(kRightEdge, place.x() + place.width()));
    }
};

QTEST_APPLESS_MAIN(tst_LabelFit)
#include "tst_labelfit.moc"
