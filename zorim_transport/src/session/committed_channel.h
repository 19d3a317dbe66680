#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/value.h"

namespace zorim {

/// Delivery with receipts over one connected secure session: a committed packet carries a fresh
/// token, and the peer's channel answers with a receipt only after its host took the packet.
class CommittedChannel {
public:
    using SendPacket = std::function<QCoro::Task<>(Bytes)>;
    using Deliver = std::function<QCoro::Task<>(Bytes)>;

    static constexpr std::chrono::seconds kReceiptTimeout{90};
    static constexpr std::size_t kMaxOutstanding = 24;
    static constexpr std::size_t kTokenBytes = 18;
    static constexpr std::size_t kTokenLength = 24;

    CommittedChannel(Deliver deliver, SendPacket sendPacket, Clock &clock,
                     crypto::RandomSource &random = crypto::systemRandom());
    ~CommittedChannel();
    CommittedChannel(const CommittedChannel &) = delete;
    CommittedChannel &operator=(const CommittedChannel &) = delete;

    /// Sends one packet; with `waitForReceipt` it completes only when the peer's receipt arrived.
    QCoro::Task<> send(Bytes packet, bool waitForReceipt = false);
    /// Handles one received application packet; the host calls it one packet at a time, in order.
    QCoro::Task<> receive(Bytes packet);
    /// Closes once; every send still waiting for its receipt fails with "Link closed before commit".
    void close();

    bool closed() const { return _state->closed; }
    std::size_t outstanding() const { return _state->outstanding.size(); }

    /// True for 24 characters of the URL-safe base64 alphabet.
    static bool validToken(const std::string &token);

private:
    using Pending = detail::SharedOutcome<void>;
    // Shared with running coroutines, which may outlive the channel object.
    struct State {
        Deliver deliver;
        SendPacket sendPacket;
        Clock *clock;
        crypto::RandomSource *random;
        bool closed = false;
        std::map<std::string, std::shared_ptr<Pending>> outstanding;
    };

    static QCoro::Task<> sendCommitted(std::shared_ptr<State> state, Bytes packet);
    static void completeReceipt(State &state, const Value &receipt);
    static QCoro::Task<> receiveOn(std::shared_ptr<State> state, Bytes packet);

    std::shared_ptr<State> _state;
};

} // namespace zorim
