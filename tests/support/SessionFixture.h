#pragma once

#include <QByteArray>
#include <QList>
#include <QSignalSpy>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "bridge/BridgeSession.h"
#include "bridge/SessionPrompts.h"
#include "tests/support/DeviceBack.h"
#include "tests/support/FakeDevice.h"
#include "tests/support/ReturnRecorder.h"

namespace keldora::test {

// Answers the session's two questions from a script and records which were asked.
class ScriptedSessionPrompts final : public SessionPrompts {
public:
    enum class Question { StopTransmission, DisconnectAnyway };

    bool askStopTransmission() override { return answer(Question::StopTransmission); }
    bool askDisconnectAnyway() override { return answer(Question::DisconnectAnyway); }

    QList<Question> asked;
    QList<bool> answers;              // answers to the next questions, in order
    bool defaultAnswer = false;       // when the script has run out
    std::function<void()> onQuestion; // runs while a question is open

private:
    bool answer(Question question) {
        asked << question;
        if (onQuestion)
            onQuestion();
        return answers.isEmpty() ? defaultAnswer : answers.takeFirst();
    }
};

// A bridge session without a window, wired to a fake device on 127.0.0.2 and a listener on
// 127.0.0.1 with a port of its own; what it tells is recorded. Header only.
struct SessionFixture {
    explicit SessionFixture(ExchangeTimings timings = {std::chrono::milliseconds(400),
                                                       std::chrono::milliseconds(400)},
                            LocalPortOpener openPort = {},
                            std::chrono::milliseconds probeInterval = kQuietProbeInterval) {
        SessionSetup setup;
        setup.probeInterval = probeInterval;
        setup.openPort = std::move(openPort);
        setup.timings = timings;
        setup.devicePort = device.port();
        setup.listenerPort = 0;
        setup.hostNameAddress = [] { return Ipv4Address::fromText("127.0.0.1"); };
        session = std::make_unique<BridgeSession>(prompts, std::move(setup));
        QObject::connect(session.get(), &BridgeSession::sent,
                         [this](const QByteArray& bytes) { sent += bytes; });
        session->setReturnSink(returned.sink());
        QObject::connect(session.get(), &BridgeSession::workingChanged,
                         [this](bool working) { workingChanges << working; });
        QObject::connect(session.get(), &BridgeSession::failed,
                         [this](SessionFailure failure, const QString& message) {
                             failures << failure;
                             failureTexts << message;
                         });
        QObject::connect(session.get(), &BridgeSession::lineChanged,
                         [this](const LineSettings& line) { lineChanges.push_back(line); });
    }

    bool connect(const std::optional<std::string>& port = std::nullopt, LineSettings line = {}) {
        return session->connectBridge(port ? LocalSide::serialPort(*port) : LocalSide::none(), line,
                                      device.host());
    }

    // The Data frames that the device received, in order.
    std::vector<std::vector<std::uint8_t>> dataFrames() const { return device.dataFrames(); }

    QTimer* pollTimer() const { return session->findChild<QTimer*>(QStringLiteral("ComTim")); }

    // The device's bytes that the port took, so far.
    QByteArray received() {
        const ReturnRecorder::Bytes more = returned.take();
        receivedSoFar_.append(reinterpret_cast<const char*>(more.data()),
                              static_cast<qsizetype>(more.size()));
        return receivedSoFar_;
    }

    FakeDevice device;
    ScriptedSessionPrompts prompts;
    ReturnRecorder returned; // before the session, whose workers call it
    std::unique_ptr<BridgeSession> session;
    QByteArray sent;
    QList<bool> workingChanges;
    QList<SessionFailure> failures;
    QStringList failureTexts;
    std::vector<LineSettings> lineChanges;

private:
    QByteArray receivedSoFar_;
};

} // namespace keldora::test
