/*
 * Keeps the long-term mesh identity in secure storage. `load` reads the stored identity within the
 * storage timeout and restores it, or it creates one and saves it. On any failure it keeps or
 * creates an identity in memory and clears the persisted flag. `save` and `saver` queue `saveStep`
 * on one `SerialChain`, so saves run one at a time and are skipped while not persisted. `recover`
 * later saves the current identity and sets the flag again, unless storage holds a different
 * identity; in that case it abandons until the next `load`.
 */
#include "service/transport/identity/identity_keeper.h"

#include "core/async.h"
#include "core/errors.h"
#include "service/secure_storage/secure_store.h"
#include "service/storage/identity_persistence.h"

namespace zorim::app {

// Shared by the keeper and every coroutine and saver it hands out. Once `closed` is set,
// `isPersisted` and `setPersisted` no longer touch the host's property.
struct IdentityKeeper::State {
    State(Clock &c, QProperty<bool> &p, Warn w, crypto::RandomSource &r)
        : clock(c), persisted(&p), warn(std::move(w)), random(r) {}

    Clock &clock;
    QProperty<bool> *persisted;
    Warn warn;
    crypto::RandomSource &random;
    std::unique_ptr<IdentityPersistence> persistence;
    std::shared_ptr<MeshIdentity> identity;
    SerialChain chain;
    bool abandoned = false;
    bool closed = false;

    bool isPersisted() const { return !closed && persisted->value(); }
    void setPersisted(bool value) {
        if (!closed) persisted->setValue(value);
    }
};

namespace {

using StatePtr = std::shared_ptr<IdentityKeeper::State>;

// A found text is returned, and "not found" gives nothing, which makes `loadIdentity` create a new
// identity.
QCoro::Task<std::optional<std::string>> readStored(std::shared_ptr<SecureStore> store) {
    auto read = co_await store->read(std::string(transport::kIdentityKey));
    switch (read.status) {
    case SecureReadStatus::value:
        co_return read.value;
    case SecureReadStatus::notFound:
        co_return std::nullopt;
    case SecureReadStatus::unavailable:
        break;
    }
    // A locked or unreachable store must never look like an empty one: that would replace the identity.
    throw StateError("Secure storage unavailable: " + read.detail);
}

QCoro::Task<> writeStored(std::shared_ptr<SecureStore> store, std::string text) {
    co_await store->write(std::string(transport::kIdentityKey), std::move(text));
}

// A timeout throws, and callers treat it like any storage failure.
QCoro::Task<std::optional<std::string>> loadWithin(StatePtr s) {
    auto loading = s->persistence->load();
    co_return co_await withTimeout<std::optional<std::string>>(s->clock, transport::kIdentityStorageTimeout,
                                                               std::move(loading), "Identity load timed out");
}

QCoro::Task<> saveWithin(StatePtr s) {
    auto saving = s->persistence->save(s->identity->exportSecret());
    co_await withTimeout<void>(s->clock, transport::kIdentityStorageTimeout, std::move(saving),
                               "Identity save timed out");
}

// `abandoned` is cleared at each load so recovery may try again. A successful load leaves the
// persisted flag as it was.
QCoro::Task<> loadIdentity(StatePtr s) {
    s->abandoned = false;
    try {
        auto loading = loadWithin(s);
        auto stored = co_await std::move(loading);
        if (stored) {
            s->identity = MeshIdentity::restore(*stored);
        } else {
            s->identity = MeshIdentity::create(s->random);
            auto saving = saveWithin(s);
            co_await std::move(saving);
        }
    } catch (const std::exception &e) {
        // If restoring threw, `identity` is still null here, so a fresh one is created.
        s->setPersisted(false);
        // A restored identity, or a new one whose save failed, stays in use.
        if (!s->identity) s->identity = MeshIdentity::create(s->random);
        s->warn(std::string("Identity storage unavailable, identity not saved: ") + e.what());
    }
}

// After a failure the flag stays false, so later queued saves skip until `recover` succeeds.
QCoro::Task<> saveStep(StatePtr s) {
    if (!s->isPersisted()) co_return;
    try {
        auto saving = saveWithin(s);
        co_await std::move(saving);
    } catch (const std::exception &e) {
        s->setPersisted(false);
        s->warn(std::string("Identity save failed: ") + e.what());
    }
}

// Errors go up to `recoverIdentity`. The flag is set only after the write succeeded.
QCoro::Task<> recoverySaveStep(StatePtr s) {
    auto saving = saveWithin(s);
    co_await std::move(saving);
    s->setPersisted(true);
}

// A stored text that fails to restore throws and is caught below, so the next pass retries. The
// save runs on the chain, so it never interleaves with a `saveStep`. Saves queued after it see the
// flag set and write again.
QCoro::Task<> recoverIdentity(StatePtr s) {
    if (s->closed || s->persisted->value() || s->abandoned) co_return;
    try {
        auto loading = loadWithin(s);
        auto stored = co_await std::move(loading);
        if (s->closed) co_return;
        if (stored && MeshIdentity::restore(*stored)->id() != s->identity->id()) {
            s->abandoned = true;
            s->warn("Stored identity differs from the one in use; it is left as stored");
            co_return;
        }
        // Saved as it is now, with every change made while saves were skipped.
        auto step = s->chain.run<void>([s]() { return recoverySaveStep(s); });
        co_await std::move(step);
    } catch (const std::exception &) {
        // Still not persisted; the next maintenance pass tries again.
    }
}

} // namespace

IdentityKeeper::IdentityKeeper(std::shared_ptr<SecureStore> store, Clock &clock, QProperty<bool> &persisted, Warn warn,
                               crypto::RandomSource &random)
    : _state(std::make_shared<State>(clock, persisted, std::move(warn), random)) {
    _state->persistence = std::make_unique<IdentityPersistence>(
        [store]() { return readStored(store); },
        [store](std::string text) { return writeStored(store, std::move(text)); });
}

// Running coroutines and handed-out savers may keep `State` alive; closing stops them from
// changing the property.
IdentityKeeper::~IdentityKeeper() {
    close();
}

QCoro::Task<> IdentityKeeper::load() {
    return loadIdentity(_state);
}

const std::shared_ptr<MeshIdentity> &IdentityKeeper::identity() const {
    return _state->identity;
}

QCoro::Task<> IdentityKeeper::save() {
    return saver()();
}

// The function holds the `State`, not the keeper, so it stays callable after the keeper is
// destroyed. Each call queues one step.
std::function<QCoro::Task<>()> IdentityKeeper::saver() const {
    return [s = _state]() { return s->chain.run<void>([s]() { return saveStep(s); }); };
}

QCoro::Task<> IdentityKeeper::recover() {
    return recoverIdentity(_state);
}

bool IdentityKeeper::recoveryAbandoned() const {
    return _state->abandoned;
}

void IdentityKeeper::close() {
    _state->closed = true;
}

} // namespace zorim::app
