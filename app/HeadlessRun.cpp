#include "app/HeadlessRun.h"

#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app/BridgeRun.h"
#include "app/EventLog.h"
#include "device/DeviceClient.h"
#include "device/ListenerAddress.h"
#include "device/ReturnListener.h"
#include "platform/TerminationSignals.h"
#include "views/AnsiCodec.h"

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

// Strangers refused by the shared listener, told in one line a second at most.
class RefusedLines {
public:
    explicit RefusedLines(EventLog log) : log_(std::move(log)) {
        timer_.setInterval(std::chrono::seconds(1));
        QObject::connect(&timer_, &QTimer::timeout, [this] { tell(); });
        timer_.start();
    }
    // On the accept thread; never waits for more than the lock.
    void refused(Ipv4Address peer) {
        std::lock_guard lock(mutex_);
        ++count_;
        last_ = peer;
    }
    void tell() {
        int count = 0;
        Ipv4Address last;
        {
            std::lock_guard lock(mutex_);
            count = std::exchange(count_, 0);
            last = last_;
        }
        if (count == 0)
            return;
        const QString peer = QString::fromStdString(last.toText());
        log_(count == 1
                 ? QStringLiteral("return connection from %1 refused: no bridge's device").arg(peer)
                 : QStringLiteral("%1 return connections refused, the last from %2: no "
                                  "bridge's device")
                       .arg(count)
                       .arg(peer));
    }

private:
    EventLog log_;
    QTimer timer_;
    std::mutex mutex_;
    int count_ = 0;
    Ipv4Address last_;
};

// Where the devices of a file return their bytes: the [listen] address, else the address the
// rule gives for every device alike, else every local address.
std::string sharedListenAddress(const HeadlessOptions& options, const RunContext& context,
                                const std::vector<std::optional<Ipv4Address>>& devices) {
    if (options.listenAddress)
        return *options.listenAddress;
    const std::optional<Ipv4Address> host =
        context.hostAddress ? context.hostAddress() : std::nullopt;
    std::optional<std::string> chosen;
    for (const std::optional<Ipv4Address>& device : devices) {
        const std::optional<Ipv4Address> local =
            listenerAddressFor(host, device.value_or(Ipv4Address{}));
        const std::string text = local ? local->toText() : std::string();
        if (chosen && *chosen != text)
            return {};
        chosen = text;
    }
    return chosen.value_or(std::string());
}

// Two bridges whose device addresses lead to one address cannot tell their connections apart.
std::optional<QString> sameDeviceTwice(const HeadlessOptions& options,
                                       const std::vector<std::optional<Ipv4Address>>& devices) {
    std::map<std::uint32_t, QString> seen;
    for (std::size_t i = 0; i < options.bridges.size(); ++i) {
        const BridgeOptions& bridge = options.bridges[i];
        const std::optional<Ipv4Address>& device = devices[i];
        if (!device)
            continue;
        const auto [earlier, added] = seen.emplace(device->toHostOrder(), bridge.name);
        if (!added)
            return QStringLiteral("%1: bridge.%2.device: %3 is the device of bridge %4 too")
                .arg(options.configFile, bridge.name, QString::fromStdString(device->toText()),
                     earlier->second);
    }
    return std::nullopt;
}

} // namespace

int runHeadless(const HeadlessOptions& options, std::FILE* events,
                const std::function<std::optional<Ipv4Address>()>& hostAddress) {
    // First, so that neither a signal nor a reader of the events that went away can end the
    // run unannounced from here on.
    TerminationSignals termination;
    const EventLog log(events);
    // Declared before the listener whose accept thread tells it, so that it goes after it.
    std::unique_ptr<RefusedLines> refused;
    RunContext context{hostAddress, {}, options.listenPort, options.listenAddress};

    // The bridges of a file share one listener, and it listens before any device is configured.
    if (!options.configFile.isEmpty()) {
        // Each device's address, looked up once for both uses.
        std::vector<std::optional<Ipv4Address>> devices;
        for (const BridgeOptions& bridge : options.bridges)
            devices.push_back(resolveDeviceAddress(textToAnsi(bridge.device).toStdString()));
        if (const std::optional<QString> twice = sameDeviceTwice(options, devices)) {
            std::fprintf(events, "keldora: %s\n", twice->toLocal8Bit().constData());
            return kExitBadOptions;
        }
        context.listener = std::make_shared<ReturnListener>();
        refused = std::make_unique<RefusedLines>(log);
        context.listener->setRefusedNotify(
            [lines = refused.get()](Ipv4Address peer) { lines->refused(peer); });
        const std::string address = sharedListenAddress(options, context, devices);
        const QString where = address.empty() ? QStringLiteral("all local addresses,")
                                              : QString::fromStdString(address);
        if (!context.listener->listen(address, options.listenPort)) {
            log(QStringLiteral("cannot listen on %1 port %2 for the devices' bytes: %3")
                    .arg(where)
                    .arg(options.listenPort)
                    .arg(QString::fromStdString(context.listener->errorString())));
            return kExitCouldNotStart;
        }
        log(QStringLiteral("listening on %1 port %2 for the devices' bytes")
                .arg(where)
                .arg(context.listener->port()));
    }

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
    if (refused)
        refused->tell();
    log(QStringLiteral("stopped"));
    // A signal ends the run as asked, whatever a bridge met on its way.
    return signalled ? kExitStopped : status;
}

} // namespace keldora
