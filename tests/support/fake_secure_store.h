#pragma once

#include <map>
#include <string>

#include "core/async.h"
#include "core/clock.h"
#include "core/errors.h"
#include "service/secure_storage/secure_store.h"

namespace zorim::test {

/// An in-memory secure store with the three answers, failures and delays. `locked` makes every
/// read *unavailable* and every write fail (as a locked keyring does); `failWrites` fails writes
/// only. With a clock set, every operation first waits `delay` on it, so a `ManualClock` test
/// can hold an operation in flight or run a time-out past it.
class FakeSecureStore final : public app::SecureStore {
public:
    std::map<std::string, std::string> values;
    bool locked = false;
    bool failWrites = false;
    Clock *clock = nullptr;
    Micros delay{0};
    int reads = 0;
    int writes = 0;

    QCoro::Task<app::SecureRead> read(std::string key) override {
        ++reads;
        co_await wait();
        if (locked) co_return app::SecureRead::unavailableBecause("Secrets collection is locked");
        auto it = values.find(key);
        if (it == values.end()) co_return app::SecureRead::nothing();
        co_return app::SecureRead::found(it->second);
    }

    QCoro::Task<> write(std::string key, std::string value) override {
        ++writes;
        co_await wait();
        if (locked || failWrites) throw StateError("Secure storage could not be saved");
        values[key] = value;
    }

    QCoro::Task<> remove(std::string key) override {
        co_await wait();
        if (locked || failWrites) throw StateError("Secure storage could not be changed");
        values.erase(key);
    }

private:
    QCoro::Task<> wait() {
        if (clock && delay > Micros(0)) co_await sleepFor(*clock, delay);
    }
};

} // namespace zorim::test
