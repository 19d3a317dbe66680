#pragma once

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "session/secure_session.h"

namespace zorim::test {

/// Two ends of an in-memory byte carrier for secure sessions. A sent frame waits in the other side's
/// queue until `flush`, so sessions never run inside each other's calls; closing one end ends the
/// other side's input, as a closed socket does.
class MemoryCarrierPair {
public:
    static constexpr int kA = 0;
    static constexpr int kB = 1;

    /// The link for one side (kA or kB).
    SessionLink link(int side) {
        SessionLink link;
        link.sendFrame = [this, side](Bytes frame) { return push(this, side, std::move(frame)); };
        link.closeLink = [this, side]() { return closeEnd(this, side); };
        return link;
    }

    void attach(SecureSession *a, SecureSession *b) { _sessions = {a, b}; }

    /// Delivers queued frames in order, one at a time, alternating between the sides, until both
    /// queues are empty; answers how many were delivered.
    std::size_t flush() {
        std::size_t delivered = 0;
        while (!_queues[0].empty() || !_queues[1].empty()) {
            for (int side : {kA, kB}) {
                if (_queues[side].empty()) continue;
                std::optional<Bytes> item = std::move(_queues[side].front());
                _queues[side].pop_front();
                ++delivered;
                if (SecureSession *session = _sessions[side]) {
                    if (item) {
                        session->receiveFrame(std::move(*item));
                    } else {
                        session->endOfInput();
                    }
                }
            }
        }
        return delivered;
    }

    /// Frames each side has sent so far (before any dropping), for inspection.
    const std::vector<Bytes> &sentBy(int side) const { return _sent[side]; }
    /// Drops, from now on, every frame that `side` sends.
    void silence(int side) { _silenced[side] = true; }
    /// Changes or drops (answer false) frames as they are sent.
    std::function<bool(int side, Bytes &frame)> filter;
    /// Makes every later send of `side` fail with "Link closed".
    void failSends(int side) { _failing[side] = true; }
    bool closed(int side) const { return _closed[side]; }

private:
    static QCoro::Task<> push(MemoryCarrierPair *self, int side, Bytes frame) {
        if (self->_failing[side] || self->_closed[side]) throw StateError("Link closed");
        self->_sent[side].push_back(frame);
        if (self->_silenced[side]) co_return;
        if (self->filter && !self->filter(side, frame)) co_return;
        self->_queues[1 - side].push_back(std::move(frame));
    }

    static QCoro::Task<> closeEnd(MemoryCarrierPair *self, int side) {
        if (!self->_closed[side]) {
            self->_closed[side] = true;
            self->_queues[1 - side].push_back(std::nullopt);
        }
        co_return;
    }

    std::array<SecureSession *, 2> _sessions{nullptr, nullptr};
    std::array<std::deque<std::optional<Bytes>>, 2> _queues;
    std::array<std::vector<Bytes>, 2> _sent;
    std::array<bool, 2> _silenced{false, false};
    std::array<bool, 2> _failing{false, false};
    std::array<bool, 2> _closed{false, false};
};

} // namespace zorim::test
