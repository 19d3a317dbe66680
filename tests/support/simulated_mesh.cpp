/*
 * Implements the simulated mesh and its memory store. Each device gets a router whose
 * collaborators point at that device's own fields. Its links send through `transmit`, which
 * applies that direction's conditions and schedules `arrive` on the shared manual clock. `arrive`
 * starts the receiving router's `receive` without awaiting it and collects failures in
 * `receiveErrors`. Stalled sends keep their coroutine handles in `_stalled` until the destructor
 * resumes them, and `sendAndRun` steps the clock until a send reports an outcome.
 */
#include "simulated_mesh.h"

#include <QCoro/QCoroTask>

#include "await_task.h"

namespace zorim::test {

namespace {

QCoro::Task<> finished() {
    co_return;
}

// Turns a thrown exception into its message, so the wrapped task always completes; an empty string
// means success.
QCoro::Task<std::string> catching(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        co_return std::string(error.what());
    }
    co_return std::string();
}

} // namespace

std::string failureOf(QCoro::Task<> task) {
    return test::awaitTask(catching(std::move(task)));
}

// Texts come back in map order, that is sorted by id, with the ids dropped.
QCoro::Task<std::vector<std::string>> MemoryMeshStore::load() {
    std::vector<std::string> out;
    for (const auto &[id, text] : texts)
        out.push_back(text);
    co_return out;
}

// The failure is thrown before writing, so the store stays unchanged; a repeated id overwrites the
// earlier text.
QCoro::Task<> MemoryMeshStore::put(std::string id, std::string text) {
    if (failPuts) throw StateError("Storage unavailable");
    texts[std::move(id)] = std::move(text);
    co_return;
}

// Removing an unknown id does nothing.
QCoro::Task<> MemoryMeshStore::remove(std::string id) {
    if (failRemoves) throw StateError("Storage unavailable");
    texts.erase(id);
    co_return;
}

namespace {

// `arrive` starts this without awaiting it, so the catch is what keeps a failing receive from
// ending the coroutine unreported; the message lands in the device's `receiveErrors`.
QCoro::Task<> receiveReporting(MeshRouter *router, std::vector<std::string> *errors, std::string linkId, Bytes bytes) {
    try {
        auto receiving = router->receive(std::move(linkId), std::move(bytes));
        co_await std::move(receiving);
    } catch (const std::exception &error) {
        errors->push_back(error.what());
    }
}

} // namespace

SimulatedMesh::SimulatedMesh(std::size_t devices, std::uint64_t seed) : _random(seed) {
    for (std::size_t i = 0; i < devices; ++i) {
        auto device = std::make_unique<Device>();
        // Built by appending: GCC 12 warns falsely about string concatenation here.
        std::string name(1, 'd');
        name.append(std::to_string(i));
        device->name = std::move(name);
        device->alias = MeshIdentity::create();
        // The router's callbacks keep this raw pointer. The Device is heap-held, so its address
        // survives moving the unique_ptr into `_devices`.
        Device *d = device.get();
        device->router = makeRouter(*d);
        _devices.push_back(std::move(device));
    }
}

std::unique_ptr<MeshRouter> SimulatedMesh::makeRouter(Device &device) {
    Device *d = &device;
    MeshRouter::Collaborators c;
    c.identity = d->alias;
    // Only retired aliases are answered here; any other id gives null.
    c.recipientOf = [d](const std::string &aliasId) -> MeshRouter::IdentityPtr {
        for (const auto &old : d->retired) {
            if (old->id() == aliasId) return old;
        }
        return nullptr;
    };
    c.contactOf = [d](const PeerProfile &profile) -> std::optional<std::string> {
        // Every known contact maps to the same contact id, "contact".
        if (d->contacts.contains(profile.id())) return std::string("contact");
        return std::nullopt;
    };
    c.profileSource = [d]() { return PeerProfile(d->alias->id(), d->name); };
    c.addressSource = []() { return std::vector<std::string>{}; };
    c.onData = [d](MeshPeer peer, Bytes bytes) -> QCoro::Task<> {
        if (d->failData) throw StateError("Sink refused");
        d->delivered.emplace_back(std::move(peer), std::move(bytes));
        co_return;
    };
    c.onArea = [d](const AreaPost &post) {
        d->areaPosts.push_back(post);
        return finished();
    };
    c.onLinkLost = [d](const std::string &linkId) { d->lostLinks.push_back(linkId); };
    c.pendingStore = &d->pendingStore;
    c.publicStore = &d->publicStore;
    c.flagStore = &d->flagStore;
    c.clock = &clock;
    return std::make_unique<MeshRouter>(std::move(c));
}

void SimulatedMesh::restart(std::size_t index) {
    Device &d = device(index);
    // The old router is destroyed before the new one is built over the same stores.
    d.router.reset();
    d.router = makeRouter(d);
}

SimulatedMesh::~SimulatedMesh() {
    // Stalled sends end now, while their routers still exist, so that no coroutine stays suspended.
    while (!_stalled.empty()) {
        // The list is moved out before resuming because a resumed send can stall again and push
        // onto `_stalled`; the loop repeats until none remain.
        auto stalled = std::move(_stalled);
        _stalled.clear();
        for (auto handle : stalled)
            handle.resume();
    }
    for (auto &device : _devices)
        device->router.reset();
}

std::string SimulatedMesh::linkId(std::size_t from, std::size_t to) const {
    (void)from;
    // Only the far end's name counts: d0's link to d2 is "sim:d2", and d2's link back is "sim:d0".
    return "sim:" + _devices.at(to)->name;
}

void SimulatedMesh::connect(std::size_t a, std::size_t b, LinkConditions conditions, LinkBandwidth bandwidth,
                            Micros sendTimeout) {
    // Both directions start alike; `conditions()` can later change one of them.
    _conditions[{a, b}] = conditions;
    _conditions[{b, a}] = conditions;
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        auto send = [this, from, to](Bytes bytes) { return transmit(from, to, std::move(bytes)); };
        // Not awaited: over a stalling link the greeting waits for the link's time-out, which only the
        // clock brings. Over other links it is done before the call returns.
        auto adding = router(from).addLink(linkId(from, to), send, bandwidth, sendTimeout);
    }
}

PeerProfile SimulatedMesh::profile(std::size_t index) const {
    const Device &d = *_devices.at(index);
    return PeerProfile(d.alias->id(), d.name, 0, "unspecified", d.alias->publicKeys());
}

void SimulatedMesh::startAll() {
    for (auto &device : _devices)
        test::awaitTask(device->router->start());
}

std::size_t SimulatedMesh::totalFramesSent() const {
    std::size_t total = 0;
    for (const auto &device : _devices)
        total += device->framesSent;
    return total;
}

QCoro::Task<> SimulatedMesh::transmit(std::size_t from, std::size_t to, Bytes bytes) {
    // Copied, so a later change to the conditions applies only to later frames; `operator[]`
    // yields defaults for a pair never connected.
    const LinkConditions c = _conditions[{from, to}];
    // Counted before failure, stall or loss, so `framesSent` counts attempts.
    ++device(from).framesSent;
    if (c.failSends) throw StateError("Link broken");
    if (c.stall) {
        struct Stall {
            std::vector<std::coroutine_handle<>> *stalled;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h) { stalled->push_back(h); }
            void await_resume() const noexcept {}
        };
        co_await Stall{&_stalled};
        co_return;
    }
    // With loss 0 no number is drawn, so the seeded sequence used by other links is unchanged;
    // with loss 0.25 a draw below 0.25 drops the frame.
    if (c.loss > 0 && std::uniform_real_distribution<double>(0, 1)(_random) < c.loss) co_return;
    const int copies = c.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
        // Even without latency the frame arrives from the clock, not inside the sender's call.
        clock.schedule(c.latency, [this, from, to, bytes]() { arrive(from, to, bytes); });
    }
}

void SimulatedMesh::arrive(std::size_t from, std::size_t to, Bytes bytes) {
    Device &d = device(to);
    // A restarted router without the link back drops the frame, and it is not counted as received.
    if (!d.router || !d.router->hasLink(linkId(to, from))) return;
    ++d.framesReceived;
    receiveReporting(d.router.get(), &d.receiveErrors, linkId(to, from), std::move(bytes));
}

std::string SimulatedMesh::sendAndRun(std::size_t from, std::size_t to, Bytes payload, MeshSendOptions options,
                                      std::optional<Micros> lifetime, Micros limit) {
    if (!options.recipientProfile) options.recipientProfile = profile(to);
    // Shared so that a send still suspended when this returns writes into live memory.
    auto outcome = std::make_shared<std::optional<std::string>>();
    auto run = [](MeshRouter *router, std::string to, Bytes payload, std::optional<Micros> lifetime,
                  MeshSendOptions options, std::shared_ptr<std::optional<std::string>> outcome) -> QCoro::Task<> {
        try {
            auto sending = router->send(std::move(to), std::move(payload), nullptr, lifetime, std::move(options));
            co_await std::move(sending);
            *outcome = std::string();
        } catch (const std::exception &error) {
            *outcome = std::string(error.what());
        }
    };
    // Not awaited: the send runs until its first suspension, then the clock drives it.
    run(&router(from), device(to).alias->id(), std::move(payload), lifetime, std::move(options), outcome);
    const TimePoint end = clock.now() + limit;
    // Runs what is already due, such as zero-latency frames, before any time passes.
    clock.runDue();
    // A 120 s limit allows at most 12000 steps of 10 ms.
    while (!*outcome && clock.now() < end)
        clock.advance(std::chrono::milliseconds(10));
    return outcome->value_or("still running");
}

} // namespace zorim::test
