/*
 * Implements CommittedChannel. send either forwards a packet unchanged or wraps it in a committed
 * frame with a fresh random token and waits until a matching receipt, a timeout or close ends the
 * wait. receiveOn passes non-committed packets straight to deliver, completes a waiting send when
 * a receipt arrives, and for a committed frame delivers the data first and only then sends the
 * receipt. All mutable state lives in a shared State; the outstanding map, keyed by token, links
 * each waiting send to the receipt that ends it.
 */
#include "session/committed_channel.h"

#include "core/binary_codec.h"
#include "core/encoding.h"

#include <optional>

namespace zorim {
namespace {

// Maps are built outside the coroutines: GCC 12 rejects braced string literals in a coroutine body.
Bytes committedFrame(const Map &map) {
    return BinaryCodec::frame(BinaryCodec::kCommitted, BinaryCodec::encodeMap(map));
}
Bytes committedPacket(const std::string &token, Bytes data) {
    return committedFrame(Map{{"zorimCommitted", 1}, {"token", token}, {"data", std::move(data)}});
}
Bytes receiptPacket(const std::string &token) {
    return committedFrame(Map{{"zorimReceipt", token}});
}

} // namespace

CommittedChannel::CommittedChannel(Deliver deliver, SendPacket sendPacket, Clock &clock, crypto::RandomSource &random)
    : _state(std::make_shared<State>(State{std::move(deliver), std::move(sendPacket), &clock, &random, false, {}})) {}

CommittedChannel::~CommittedChannel() {
    close();
}

bool CommittedChannel::validToken(const std::string &token) {
    // 18 random bytes in unpadded URL-safe base64 give exactly 24 characters, matching
    // kTokenLength.
    if (token.size() != kTokenLength) return false;
    for (const char c : token) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

QCoro::Task<> CommittedChannel::send(Bytes packet, bool waitForReceipt) {
    // Each coroutine holds its own copy of the shared_ptr, so the state stays valid if the channel
    // is destroyed while the coroutine is suspended.
    auto state = _state;
    if (state->closed) throw StateError("Channel closed");
    if (!waitForReceipt) {
        co_await state->sendPacket(std::move(packet));
        co_return;
    }
    co_await sendCommitted(std::move(state), std::move(packet));
}

QCoro::Task<> CommittedChannel::sendCommitted(std::shared_ptr<State> state, Bytes packet) {
    // At most kMaxOutstanding (24) sends may wait at once; the 25th throws before anything is
    // sent.
    if (state->outstanding.size() >= kMaxOutstanding) throw StateError("Direct receipt window full");
    const std::string token = base64UrlEncode(state->random->bytes(kTokenBytes));
    const Bytes frame = committedPacket(token, std::move(packet));
    auto pending = std::make_shared<Pending>();
    // The entry is registered before sending, so a receipt that arrives while the send is
    // suspended still finds it.
    state->outstanding[token] = pending;
    std::exception_ptr failure;
    std::optional<Clock::TimerId> timer;
    try {
        co_await state->sendPacket(frame);
        std::weak_ptr<Pending> weak = pending;
        // The timer holds only a weak_ptr to the pending outcome. If a receipt or close has
        // already finished the outcome, the timer does nothing.
        timer = state->clock->schedule(kReceiptTimeout, [weak]() {
            if (auto p = weak.lock(); p && !p->done) {
                p->error = std::make_exception_ptr(TimeoutError("Direct receipt timed out"));
                p->finish();
            }
        });
        // A named awaiter: GCC 12 destroys a temporary awaiter inside a try block twice.
        Pending::Awaiter receipt{pending.get()};
        co_await receipt;
    } catch (...) {
        // Errors from the send, the timeout or close are all caught here, so the timer is
        // cancelled and the token removed before the error is rethrown.
        failure = std::current_exception();
    }
    if (timer) state->clock->cancel(*timer);
    // Whatever ended the wait, the token is no longer outstanding.
    if (auto it = state->outstanding.find(token); it != state->outstanding.end() && it->second == pending) {
        state->outstanding.erase(it);
    }
    if (failure) std::rethrow_exception(failure);
}

void CommittedChannel::completeReceipt(State &state, const Value &receipt) {
    const std::string *token = receipt.ifText();
    if (token == nullptr) throw FormatError("Invalid receipt");
    auto it = state.outstanding.find(*token);
    // A receipt that is not text is a format error, while an unknown token is silently ignored.
    if (it == state.outstanding.end()) return; // late or unknown: its sender already gave up
    auto pending = std::move(it->second);
    state.outstanding.erase(it);
    pending->finish();
}

QCoro::Task<> CommittedChannel::receive(Bytes packet) {
    return receiveOn(_state, std::move(packet));
}

QCoro::Task<> CommittedChannel::receiveOn(std::shared_ptr<State> state, Bytes packet) {
    if (state->closed) co_return;
    // Anything other than a binary kCommitted frame passes through unchanged, so plain and
    // committed packets share the same link.
    if (!BinaryCodec::isBinary(packet) || BinaryCodec::parse(packet).kind != BinaryCodec::kCommitted) {
        co_await state->deliver(std::move(packet));
        co_return;
    }
    const Map map = BinaryCodec::decodeMap(BinaryCodec::parse(packet).payload);
    if (const Value *receipt = map.find("zorimReceipt")) {
        completeReceipt(*state, *receipt);
        co_return;
    }
    const Value *marker = map.find("zorimCommitted");
    const Value *tokenValue = map.find("token");
    const Value *data = map.find("data");
    // A valid committed packet needs the marker equal to the integer 1, a token of the valid shape
    // and a byte data entry; anything else throws without delivering.
    const bool valid = marker && marker->ifInt() && *marker->ifInt() == 1 && tokenValue && tokenValue->ifText() &&
                       validToken(*tokenValue->ifText()) && data && data->ifBytes();
    if (!valid) throw FormatError("Invalid committed packet");
    const std::string token = *tokenValue->ifText();
    co_await state->deliver(*data->ifBytes());
    // The receipt goes out only once the host has taken the packet.
    co_await state->sendPacket(receiptPacket(token));
}

void CommittedChannel::close() {
    if (_state->closed) return;
    _state->closed = true;
    // The map is moved out before the outcomes are finished. Resumed senders then find no entry
    // and skip their erase.
    auto pending = std::move(_state->outstanding);
    _state->outstanding.clear();
    for (auto &[token, outcome] : pending) {
        outcome->error = std::make_exception_ptr(StateError("Link closed before commit"));
        outcome->finish();
    }
}

} // namespace zorim
