#include <QTest>
#include <QThread>

#include <thread>
#include <vector>

#include "bridge/QueuedCall.h"

using namespace keldora;

namespace {

// Lives on the test's thread; counts the calls that reached it and where they ran.
class Counter : public QObject {
public:
    void hit() {
        ++hits;
        if (QThread::currentThread() != thread())
            ++offThread;
    }
    int hits = 0;
    int offThread = 0;
};

} // namespace

class tst_QueuedCall : public QObject {
    Q_OBJECT

private slots:
    // Several return workers post at once while the receiving thread keeps running its events:
    // every call arrives, each on the receiver's thread. Thread-sanitizer builds also see the
    // hand-over between threads here.
    void workersPostWhileReceiverRuns() {
        Counter counter;
        constexpr int kWorkers = 3;
        constexpr int kCallsEach = 20000;
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&] {
                for (int i = 0; i < kCallsEach; ++i)
                    callOnOwnThread(&counter, &Counter::hit);
            });
        }
        QTRY_VERIFY_WITH_TIMEOUT(counter.hits == kWorkers * kCallsEach, 60000);
        for (auto& worker : workers)
            worker.join();
        QCoreApplication::processEvents();
        QCOMPARE(counter.hits, kWorkers * kCallsEach);
        QCOMPARE(counter.offThread, 0);
    }
};

QTEST_GUILESS_MAIN(tst_QueuedCall)
#include "tst_queuedcall.moc"
