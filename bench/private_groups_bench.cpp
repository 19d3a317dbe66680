/*
 * Benchmarks one group post among sixteen in-memory devices, each running its own
 * PrivateGroupEngine. An engine's send is queued as a Pending entry and its coroutine waits until
 * `deliver` hands the bytes to the recipient engine's `receive` and finishes the outcome. `runNow`
 * drives tasks that must complete within the call. Setup creates the group, then `settle` runs
 * after the invitation and after each acceptance; the timed loop posts, delivers, and then checks
 * receipts and copies outside the timing.
 */
#include <benchmark/benchmark.h>

#include <deque>
#include <map>
#include <memory>
#include <stdexcept>

#include "core/clock.h"
#include "groups/group_store.h"
#include "identity/mesh_identity.h"
#include "groups/private_group_engine.h"

using namespace zorim;

namespace {

// Runs a task that never suspends on the event loop (every send here is answered by `deliver`).
template <typename T> QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T> *out, bool *done) {
    *out = co_await std::move(task);
    *done = true;
}
QCoro::Task<> captureVoid(QCoro::Task<> task, bool *done) {
    co_await std::move(task);
    *done = true;
}
// If the task suspends before finishing, `done` is still false here and the call throws instead of
// reading an empty optional.
template <typename T> T runNow(QCoro::Task<T> task) {
    std::optional<T> out;
    bool done = false;
    capture<T>(std::move(task), &out, &done);
    if (!done) throw std::runtime_error("task suspended");
    return std::move(*out);
}
void runNow(QCoro::Task<> task) {
    bool done = false;
    captureVoid(std::move(task), &done);
    if (!done) throw std::runtime_error("task suspended");
}
// Swallows any exception from `flush` so that one engine's failure during `settle` does not stop
// the other engines or the later rounds; it is not wrapped in `runNow`, so it may stay suspended
// on a queued send until `deliver` runs.
QCoro::Task<> flushQuietly(std::shared_ptr<PrivateGroupEngine> engine) {
    try {
        co_await engine->flush();
    } catch (...) {
    }
}

/// Sixteen devices in memory: a send waits until `deliver` hands it to the recipient's engine.
class Mesh {
public:
    struct Device {
        std::string id;
        std::shared_ptr<MeshIdentity> identity = MeshIdentity::create();
        PeerProfile profile{"", ""};
        std::vector<std::string> contacts;
        std::shared_ptr<PrivateGroupEngine> engine;
    };

    // With `fullMesh` false only pairs that include device 0 become contacts: for 16 devices,
    // device 0 lists 15 contacts and every other device lists only device 0.
    Mesh(int count, bool fullMesh) {
        for (int i = 0; i < count; ++i) {
            auto device = std::make_unique<Device>();
            device->id = "member" + std::to_string(i);
            device->profile = PeerProfile(device->id, device->id, 0, "unspecified", device->identity->publicKeys());
            devices.push_back(std::move(device));
        }
        for (int i = 0; i < count; ++i) {
            for (int j = 0; j < count; ++j) {
                if (i != j && (fullMesh || i == 0 || j == 0)) devices[i]->contacts.push_back(devices[j]->id);
            }
        }
        for (auto &device : devices) {
            device->engine = engine(*device);
            runNow(device->engine->start());
        }
    }
    ~Mesh() {
        // Ends the pumps that still wait for a send.
        while (!pending.empty()) {
            auto next = std::move(pending.front());
            pending.pop_front();
            next.outcome->error = std::make_exception_ptr(std::runtime_error("closed"));
            next.outcome->finish();
        }
    }

    Device &find(const std::string &id) {
        for (auto &d : devices) {
            if (d->id == id) return *d;
        }
        throw std::out_of_range(id);
    }

    // The loop rechecks the queue on each pass because a `receive` may itself send, and those
    // sends are appended and handled in this same call; a receive that throws sets a "refused"
    // error, and `finish` runs in both cases so the waiting send resumes.
    void deliver() {
        while (!pending.empty()) {
            auto next = std::move(pending.front());
            pending.pop_front();
            try {
                runNow(find(next.to).engine->receive(find(next.from).profile, next.bytes));
            } catch (const std::exception &) {
                next.outcome->error = std::make_exception_ptr(std::runtime_error("refused"));
            }
            next.outcome->finish();
        }
    }

    // Each round flushes every engine and then drains the queue; follow-up traffic produced by a
    // round's deliveries gets up to three more rounds to go out.
    void settle() {
        for (int round = 0; round < 4; ++round) {
            for (auto &d : devices)
                flushQuietly(d->engine);
            deliver();
        }
    }

    std::vector<std::unique_ptr<Device>> devices;
    ManualClock clock;
    std::size_t sends = 0;

private:
    struct Pending {
        std::string from, to;
        Bytes bytes;
        std::shared_ptr<zorim::detail::SharedOutcome<void>> outcome;
    };

    // Every call is counted in `sends`, which the benchmark differences to get sends per post; the
    // coroutine stays suspended on the outcome until `deliver` or the destructor finishes it.
    static QCoro::Task<> send(Mesh *mesh, std::string from, std::string to, Bytes bytes) {
        ++mesh->sends;
        auto outcome = std::make_shared<zorim::detail::SharedOutcome<void>>();
        mesh->pending.push_back(Pending{std::move(from), std::move(to), std::move(bytes), outcome});
        zorim::detail::SharedOutcome<void>::Awaiter taken{outcome.get()};
        co_await taken;
    }

    std::vector<PeerProfile> contactsOf(const Device &device) {
        std::vector<PeerProfile> out;
        for (const auto &id : device.contacts)
            out.push_back(find(id).profile);
        return out;
    }

    // The lambdas keep a raw Device pointer, which stays valid because `devices` holds
    // unique_ptrs, so growing the vector never moves a Device; `contacts` and `reachable` return
    // the same list.
    std::shared_ptr<PrivateGroupEngine> engine(Device &device) {
        PrivateGroupEngine::Collaborators c;
        Device *d = &device;
        c.identity = device.identity;
        c.profile = [d] { return d->profile; };
        c.store = std::make_shared<MemoryGroupStore>();
        c.contacts = [this, d] { return contactsOf(*d); };
        c.reachable = [this, d] { return contactsOf(*d); };
        c.isBlocked = [](const std::string &) { return false; };
        c.send = [this, d](std::string peer, Bytes bytes) {
            return send(this, d->id, std::move(peer), std::move(bytes));
        };
        c.clock = [this] { return clock.now(); };
        return std::make_shared<PrivateGroupEngine>(std::move(c));
    }

    std::deque<Pending> pending;
};

// One post in a group of 16 members, from `post` until every member holds it and every receipt is back.
// Argument: 0 = the members reach only the poster (the owner); 1 = every member reaches every other.
void BM_GroupPost16(benchmark::State &state) {
    Mesh mesh(16, state.range(0) == 1);
    Mesh::Device &owner = *mesh.devices[0];
    std::vector<PeerProfile> invitees;
    for (std::size_t i = 1; i < mesh.devices.size(); ++i)
        invitees.push_back(mesh.devices[i]->profile);
    const std::string groupId = runNow(owner.engine->create("Sixteen", invitees)).id();
    mesh.settle();
    // Each invitee accepts in turn, with a settle after each, so every acceptance has been
    // delivered before the next one starts.
    for (std::size_t i = 1; i < mesh.devices.size(); ++i) {
        runNow(mesh.devices[i]->engine->decide(groupId, true));
        mesh.settle();
    }
    // The owner plus the 15 invitees make 16; any missing acceptance stops the benchmark before
    // timing.
    if (owner.engine->group(groupId)->members().size() != 16) {
        state.SkipWithError("group not formed");
        return;
    }
    std::size_t posts = 0;
    std::size_t sends = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mesh.clock.advance(std::chrono::seconds(61)); // keeps every rate limit out of the way
        const std::size_t before = mesh.sends;
        state.ResumeTiming();
        // Only the post and the delivery of its traffic, receipts included, are timed; the checks
        // below run while timing is paused.
        const std::string messageId = runNow(owner.engine->post(groupId, "Meet at the bridge at noon"));
        mesh.deliver();
        state.PauseTiming();
        sends += mesh.sends - before;
        ++posts;
        const PrivateGroup *own = owner.engine->group(groupId);
        for (const auto &[member, status] : own->messages.back()->at("status").asMap()) {
            if (status.asText() != "delivered") state.SkipWithError("a receipt is missing");
        }
        for (std::size_t i = 1; i < mesh.devices.size(); ++i) {
            if (!mesh.devices[i]->engine->group(groupId)->findMessage(messageId))
                state.SkipWithError("a member lacks the post");
        }
        state.ResumeTiming();
    }
    // For example, 10 posts that caused 300 sends report 30; the guard avoids dividing by zero
    // when no iteration ran.
    state.counters["sealed_sends_per_post"] = posts ? static_cast<double>(sends) / static_cast<double>(posts) : 0;
}
BENCHMARK(BM_GroupPost16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
