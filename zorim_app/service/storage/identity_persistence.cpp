#include "identity_persistence.h"

#include "core/async.h"

namespace zorim::app {

using LoadOutcome = zorim::detail::SharedOutcome<std::optional<std::string>>;

struct IdentityPersistence::State {
    ReadFunction read;
    WriteFunction write;
    // The chain: each action waits for the lock, which passes on in call order.
    AsyncMutex chain;
    std::shared_ptr<LoadOutcome> pendingLoad;
};

namespace {

QCoro::Task<std::optional<std::string>> serialRead(std::shared_ptr<IdentityPersistence::State> state) {
    auto guard = co_await state->chain.lock();
    co_return co_await state->read();
}

} // namespace

IdentityPersistence::IdentityPersistence(ReadFunction read, WriteFunction write) : _state(std::make_shared<State>()) {
    _state->read = std::move(read);
    _state->write = std::move(write);
}

IdentityPersistence::~IdentityPersistence() = default;

QCoro::Task<std::optional<std::string>> IdentityPersistence::load() {
    auto state = _state;
    auto pending = state->pendingLoad;
    if (!pending || pending->done) {
        pending = std::make_shared<LoadOutcome>();
        state->pendingLoad = pending;
        zorim::detail::fillOutcome(serialRead(state), pending);
    }
    co_return co_await LoadOutcome::Awaiter{pending.get()};
}

QCoro::Task<> IdentityPersistence::save(std::string text) {
    auto state = _state;
    // A load asked for from now on must run after this write, not join an earlier read.
    state->pendingLoad.reset();
    auto guard = co_await state->chain.lock();
    co_await state->write(std::move(text));
}

} // namespace zorim::app
