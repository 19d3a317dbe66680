#include "transport/lan/lan_advertiser.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "core/async.h"

namespace zorim {

using Outcome = detail::SharedOutcome<void>;

struct LanAdvertiser::State {
    LanBroadcastFactory factory;
    std::optional<LanServiceRecord> wanted;
    std::optional<std::string> wantedKey;
    std::unique_ptr<LanBroadcast> current;
    std::optional<std::string> currentKey;
    std::shared_ptr<Outcome> running;
    bool closed = false;
};

LanAdvertiser::LanAdvertiser(LanBroadcastFactory factory) : _state(std::make_shared<State>()) {
    _state->factory = std::move(factory);
}

LanAdvertiser::~LanAdvertiser() = default;

bool LanAdvertiser::closed() const {
    return _state->closed;
}

std::optional<std::string> LanAdvertiser::advertisedKey() const {
    return _state->currentKey;
}

std::string LanAdvertiser::key(const LanServiceRecord &record) {
    // nlohmann::json keeps object keys sorted, which makes the key independent of attribute order.
    nlohmann::json attributes = nlohmann::json::object();
    for (const auto &[name, value] : record.attributes)
        attributes[name] = value;
    return nlohmann::json::array({record.name, record.type, record.port, attributes}).dump();
}

bool LanAdvertiser::needsUpdate(const State &state) {
    return state.currentKey != state.wantedKey || (state.current && !state.wanted);
}

QCoro::Task<> LanAdvertiser::publish(std::optional<LanServiceRecord> record) {
    auto state = _state;
    if (state->closed && record) co_return;
    state->wantedKey = record ? std::optional(key(*record)) : std::nullopt;
    state->wanted = std::move(record);
    // Held before the reconciliation starts: one that never suspends has cleared `running` again
    // by the time it returns.
    auto outcome = state->running;
    if (!outcome) {
        outcome = std::make_shared<Outcome>();
        state->running = outcome;
        reconcile(state, outcome);
    }
    co_await Outcome::Awaiter{outcome.get()};
}

QCoro::Task<> LanAdvertiser::close() {
    _state->closed = true;
    co_await publish(std::nullopt);
}

QCoro::Task<> LanAdvertiser::reconcile(std::shared_ptr<State> state, std::shared_ptr<void> erased) {
    auto outcome = std::static_pointer_cast<Outcome>(erased);
    try {
        // A record wanted while the last pass was finishing gets one more pass under the same outcome.
        do {
            co_await drain(state);
        } while (needsUpdate(*state));
    } catch (...) {
        outcome->error = std::current_exception();
    }
    if (state->running == outcome) state->running.reset();
    outcome->finish();
}

QCoro::Task<> LanAdvertiser::drain(std::shared_ptr<State> state) {
    for (;;) {
        if (state->currentKey == state->wantedKey && (!state->current || state->wanted)) co_return;
        if (state->current) {
            // Forgotten before the stop is awaited: a stop that fails (the daemon went away) must not
            // leave a broadcast behind that every later publication would try to stop again.
            auto previous = std::move(state->current);
            state->currentKey.reset();
            co_await previous->stop();
        }
        if (!state->wanted) co_return;

        const auto noted = state->wantedKey;
        state->current = state->factory(*state->wanted);
        LanBroadcast *broadcast = state->current.get();
        std::exception_ptr failure;
        try {
            co_await broadcast->start();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            state->currentKey = noted;
            continue;
        }
        auto failed = std::move(state->current);
        state->currentKey.reset();
        try {
            co_await failed->stop();
        } catch (...) {
            // The start's error is the one the caller needs; the half-made broadcast is dropped anyway.
        }
        std::rethrow_exception(failure);
    }
}

} // namespace zorim
