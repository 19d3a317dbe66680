/*
 * Checks that IdentityPersistence runs loads and saves one at a time in call order, lets loads
 * issued together share one storage read, and confines a storage failure to the action that met
 * it. FakeStorage gives IdentityPersistence reads and writes that park on a gate until the test
 * calls release, so each test steps storage by hand. watch records each action's result in a
 * shared Probe, which the test inspects between steps.
 */
#include <deque>
#include <gtest/gtest.h>

#include "core/async.h"
#include "core/errors.h"
#include "service/storage/identity_persistence.h"

using namespace zorim;
using namespace zorim::app;

namespace {

using Gate = zorim::detail::SharedOutcome<void>;

/// Secure storage whose every read and write waits until the test releases it.
struct FakeStorage {
    std::optional<std::string> stored;
    // Every storage call in start order, logged before it waits, so the log shows which calls have
    // begun rather than which have finished.
    std::vector<std::string> log;
    // Gates of waiting calls, oldest first; release opens them in that order.
    std::deque<std::shared_ptr<Gate>> gates;
    // Makes the next call to pass its gate throw, and std::exchange clears it there, so one flag
    // fails exactly one call.
    bool failNext = false;

    // Opens the oldest gate, so at least one call must be waiting. The checks after each release
    // expect the parked call, and whatever IdentityPersistence starts next, to have run by the
    // time this returns.
    void release() {
        auto gate = gates.front();
        gates.pop_front();
        gate->finish();
    }
};

QCoro::Task<std::optional<std::string>> fakeRead(FakeStorage *s) {
    s->log.push_back("read");
    auto gate = std::make_shared<Gate>();
    s->gates.push_back(gate);
    co_await Gate::Awaiter{gate.get()};
    if (std::exchange(s->failNext, false)) throw StateError("Storage unavailable");
    // The copy is taken after the gate opens, so a read returns what was stored when it finished,
    // not when it started.
    std::optional<std::string> copy = s->stored;
    co_return copy;
}

// The text is logged with the write so the tests can tell which save reached storage; stored
// changes only if the gate opens with no failure armed.
QCoro::Task<> fakeWrite(FakeStorage *s, std::string text) {
    s->log.push_back("write " + text);
    auto gate = std::make_shared<Gate>();
    s->gates.push_back(gate);
    co_await Gate::Awaiter{gate.get()};
    if (std::exchange(s->failNext, false)) throw StateError("Storage unavailable");
    s->stored = text;
}

/// Runs a task to its end in the background, keeping its value or failure.
template <typename T> struct Probe {
    bool done = false;
    std::optional<T> value;
    std::string error;
};

// Stores the value or the exception message and then sets done either way, so done with no value
// means failure; a bool probe just records true for a task that ended without throwing.
template <typename T> QCoro::Task<> watch(QCoro::Task<T> task, std::shared_ptr<Probe<T>> probe) {
    try {
        if constexpr (std::is_same_v<T, bool>) {
            co_await std::move(task);
            probe->value = true;
        } else {
            probe->value = co_await std::move(task);
        }
    } catch (const std::exception &e) {
        probe->error = e.what();
    }
    probe->done = true;
}

// Turns a valueless save into Task<bool>, since Probe needs a value type and std::optional<void>
// is ill-formed.
QCoro::Task<bool> asBool(QCoro::Task<> task) {
    co_await std::move(task);
    co_return true;
}

class IdentityPersistenceTest : public ::testing::Test {
protected:
    FakeStorage storage;
    // Each callback starts a fresh fake call on storage, so every read or write that
    // IdentityPersistence issues shows up in the log and the gates.
    IdentityPersistence persistence{[this]() { return fakeRead(&storage); },
                                    [this](std::string text) { return fakeWrite(&storage, std::move(text)); }};

    auto load() {
        // The value is optional twice: the outer one is set when the load succeeds, the inner one
        // is empty when nothing was stored.
        auto probe = std::make_shared<Probe<std::optional<std::string>>>();
        watch(persistence.load(), probe);
        return probe;
    }
    auto save(std::string text) {
        auto probe = std::make_shared<Probe<bool>>();
        watch(asBool(persistence.save(std::move(text))), probe);
        return probe;
    }
};

} // namespace

// The second load is called while a read is running, yet it waits behind the queued save and reads
// "new" instead of sharing the first read's "old". The log shows one storage call active at a
// time.
TEST_F(IdentityPersistenceTest, LoadAfterQueuedSaveSeesTheSave) {
    storage.stored = "old";
    auto first = load();
    auto saved = save("new");
    auto second = load();
    EXPECT_EQ(storage.log, (std::vector<std::string>{"read"}));
    storage.release();
    EXPECT_EQ(first->value, std::optional<std::string>("old"));
    EXPECT_EQ(storage.log, (std::vector<std::string>{"read", "write new"}));
    storage.release();
    EXPECT_TRUE(saved->done);
    EXPECT_FALSE(second->done);
    storage.release();
    EXPECT_EQ(second->value, std::optional<std::string>("new"));
    EXPECT_EQ(storage.log, (std::vector<std::string>{"read", "write new", "read"}));
}

// One release finishes both loads from a single read. Once that read has settled, a third load
// starts a second read at once, as the log size of 2 shows before any release.
TEST_F(IdentityPersistenceTest, LoadsTogetherShareOneRead) {
    auto a = load();
    auto b = load();
    storage.release();
    EXPECT_TRUE(a->done && b->done);
    ASSERT_TRUE(a->value && b->value);
    EXPECT_FALSE(*a->value); // nothing stored
    EXPECT_FALSE(*b->value);
    EXPECT_EQ(storage.log.size(), 1u);
    auto c = load(); // the first read has settled: a new one
    EXPECT_EQ(storage.log.size(), 2u);
    storage.release();
    EXPECT_TRUE(c->done);
}

// The first release fails the load, the second (failure armed again) fails the x write, and the
// third lets y through, so each action meets only its own error while the queue keeps going.
TEST_F(IdentityPersistenceTest, FailuresFailOnlyTheirOwnAction) {
    storage.failNext = true;
    auto failedLoad = load();
    auto failedSave = save("x");
    auto goodSave = save("y");
    storage.release();
    EXPECT_EQ(failedLoad->error, "Storage unavailable");
    storage.failNext = true;
    storage.release();
    EXPECT_EQ(failedSave->error, "Storage unavailable");
    storage.release();
    EXPECT_TRUE(goodSave->value);
    EXPECT_EQ(storage.stored, "y");
    // A failed load is not shared with the next one.
    auto next = load();
    storage.release();
    EXPECT_EQ(next->value, std::optional<std::optional<std::string>>("y"));
}
