#include "app/HeadlessRun.h"

#include <QEventLoop>
#include <QThread>

#include <csignal>
#include <memory>
#include <vector>

#include "app/BridgeRun.h"
#include "app/EventLog.h"
#include "platform/TerminationSignals.h"

namespace keldora {

namespace {

QString signalName(int number) {
    switch (number) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
#ifdef SIGHUP
    case SIGHUP:
        return QStringLiteral("SIGHUP");
#endif
    default:
        break;
    }
    return QStringLiteral("signal %1").arg(number);
}

// The bridges of a run and the threads they run on: the one bridge of the command line on the
// caller's thread, each bridge of a file on a thread of its own, so that a slow or dead device
// never holds another's exchanges.
class Bridges {
public:
    Bridges(const HeadlessOptions& options, const EventLog& log, const RunContext& context) {
        const bool fromFile = !options.configFile.isEmpty();
        for (const BridgeOptions& bridge : options.bridges) {
            auto run = std::make_unique<BridgeRun>(bridge, context,
                                                   fromFile ? log.named(bridge.name) : log,
                                                   /*startAgain=*/fromFile);
            std::unique_ptr<QThread> thread;
            if (fromFile) {
                thread = std::make_unique<QThread>();
                thread->setObjectName(QStringLiteral("bridge ") + bridge.name);
                run->moveToThread(thread.get());
            }
            entries_.push_back({std::move(run), std::move(thread)});
        }
    }

    // Every bridge's run is ended on its own thread before that thread is joined.
    ~Bridges() {
        for (Entry& entry : entries_) {
            if (!entry.thread) {
                entry.run.reset();
                continue;
            }
            BridgeRun* run = entry.run.release();
            if (entry.thread->isRunning())
                QMetaObject::invokeMethod(
                    run, [run] { delete run; }, Qt::BlockingQueuedConnection);
            else
                delete run;
            entry.thread->quit();
            entry.thread->wait();
        }
    }
    Bridges(const Bridges&) = delete;
    Bridges& operator=(const Bridges&) = delete;

    template <typename Function> void forEach(Function&& function) {
        for (Entry& entry : entries_)
            function(*entry.run);
    }

    void start() {
        for (Entry& entry : entries_) {
            if (entry.thread) {
                BridgeRun* run = entry.run.get();
                QObject::connect(entry.thread.get(), &QThread::started, run, &BridgeRun::start);
                entry.thread->start();
            } else {
                entry.run->start();
            }
        }
    }

    void stop() {
        for (Entry& entry : entries_)
            QMetaObject::invokeMethod(entry.run.get(), &BridgeRun::stop, Qt::QueuedConnection);
    }

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::unique_ptr<BridgeRun> run;
        std::unique_ptr<QThread> thread;
    };
    std::vector<Entry> entries_;
};

} // namespace

int runHeadless(const HeadlessOptions& options, std::FILE* events,
                const std::function<std::optional<Ipv4Address>()>& hostAddress) {
    // First, so that neither a signal nor a reader of the events that went away can end the
    // run unannounced from here on.
    TerminationSignals termination;
    const EventLog log(events);
    const RunContext context{hostAddress, options.listenPort, options.listenAddress};

    QEventLoop loop;
    Bridges bridges(options, log, context);
    std::size_t running = bridges.size();
    int status = kExitStopped;
    bool signalled = false;
    bridges.forEach([&](BridgeRun& run) {
        QObject::connect(
            &run, &BridgeRun::ended, &loop,
            [&](int ended) {
                if (ended == kExitCouldNotStart || ended == kExitForwardingFailed)
                    status = ended;
                if (--running == 0)
                    loop.exit();
            },
            Qt::QueuedConnection);
    });
    QObject::connect(&termination, &TerminationSignals::terminationRequested, &loop,
                     [&](int number) {
                         if (signalled)
                             return;
                         signalled = true;
                         log(QStringLiteral("%1: stopping").arg(signalName(number)));
                         bridges.stop();
                     });

    bridges.start();
    loop.exec();
    log(QStringLiteral("stopped"));
    // A signal ends the run as asked, whatever a bridge met on its way.
    return signalled ? kExitStopped : status;
}

} // namespace keldora
