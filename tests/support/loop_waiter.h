#pragma once

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>

namespace zorim::test {

/// Runs the event loop until a condition holds, or a hard real-time limit passes. The condition is checked
/// after each event of the watched signals and whenever `poke` is called.
class LoopWaiter {
public:
    explicit LoopWaiter(std::chrono::milliseconds limit = std::chrono::seconds(20)) : _limit(limit) {}

    template <typename Sender, typename Signal> void watch(Sender *sender, Signal signal) {
        // Queued, so that the condition is checked after every other receiver of the signal.
        QObject::connect(
            sender, signal, &_loop, [this]() { poke(); }, Qt::QueuedConnection);
    }
    /// A secure session's state changes and packets.
    template <typename Session> void watchSession(Session *session) {
        watch(session, &Session::stateChanged);
        watch(session, &Session::packetReceived);
    }
    bool until(std::function<bool()> done) {
        _done = std::move(done);
        if (_done()) return true;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &_loop, &QEventLoop::quit);
        limit.start(_limit);
        _loop.exec();
        return _done();
    }
    void poke() {
        if (_done && _done()) _loop.quit();
    }

private:
    std::chrono::milliseconds _limit;
    QEventLoop _loop;
    std::function<bool()> _done;
};

} // namespace zorim::test
