#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "await_task.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/value_json.h"
#include "groups/group_store.h"
#include "groups/private_group_engine.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"
#include "session/sealed_payload.h"

namespace zorim::test {

/// An in-memory group store whose commits can be made to fail.
class FailingGroupStore : public MemoryGroupStore {
public:
    bool failCommits = false;
    QCoro::Task<> commit(GroupRecords upserts, std::vector<std::string> deletes) override {
        if (failCommits) throw StateError("Store unavailable");
        co_await MemoryGroupStore::commit(std::move(upserts), std::move(deletes));
    }
};

/// One simulated device: its identity, profile, store, engine and what its transport would know.
struct GroupDevice {
    std::string id;
    std::shared_ptr<MeshIdentity> identity;
    PeerProfile profile;
    std::shared_ptr<FailingGroupStore> store = std::make_shared<FailingGroupStore>();
    std::shared_ptr<PrivateGroupEngine> engine;
    std::set<std::string> contacts;
    std::set<std::string> blocked;
    bool online = true;
    int changedCalls = 0;
    std::vector<std::pair<std::string, std::string>> notices; // group id, message text
    std::vector<std::string> errors;                          // onError
    std::vector<std::string> refused;                         // failed receptions
    /// When set, the engine keeps its records here instead of in `store`.
    std::shared_ptr<GroupStore> durable;
};

/// Devices whose engines exchange packets through a fake send: a send waits in a queue until
/// `deliver` hands it to the recipient's engine, so tests decide when packets travel.
class GroupNetwork {
public:
    struct Delivery {
        std::string from;
        std::string to;
        Bytes bytes;
    };
    /// Every packet handed to an online recipient, in order, whether it was taken or refused.
    std::vector<Delivery> delivered;

    explicit GroupNetwork(ManualClock &clock) : _clock(clock) {}
    ~GroupNetwork() {
        // Let suspended pumps end so that their engines can go.
        for (auto &[id, device] : _devices)
            device->online = false;
        failPending();
    }

    GroupDevice &add(const std::string &id, const std::string &name = "", std::shared_ptr<GroupStore> durable = {}) {
        auto identity = MeshIdentity::create();
        auto device = std::make_unique<GroupDevice>(GroupDevice{.id = id,
                                                                .identity = identity,
                                                                .profile = PeerProfile(id, id),
                                                                .engine = {},
                                                                .contacts = {},
                                                                .blocked = {},
                                                                .notices = {},
                                                                .errors = {},
                                                                .refused = {},
                                                                .durable = std::move(durable)});
        device->profile = PeerProfile(id, name.empty() ? id : name, 0, "unspecified", device->identity->publicKeys());
        GroupDevice &ref = *device;
        _devices[id] = std::move(device);
        ref.engine = makeEngine(ref);
        test::awaitTask(ref.engine->start());
        return ref;
    }

    GroupDevice &operator[](const std::string &id) { return *_devices.at(id); }

    /// `owner` creates the group "Hikers" inviting `members`, who accept in turn (the network settling
    /// after each one when `settleEach`); the network settles. Gives the group id.
    std::string formGroup(GroupDevice &owner, const std::vector<GroupDevice *> &members, bool settleEach = false) {
        std::vector<PeerProfile> invitees;
        for (const auto *m : members)
            invitees.push_back(m->profile);
        const PrivateGroup group = test::awaitTask(owner.engine->create("Hikers", invitees));
        settle();
        for (auto *m : members) {
            test::awaitTask(m->engine->decide(group.id(), true));
            if (settleEach) settle();
        }
        if (!settleEach) settle();
        return group.id();
    }

    /// Makes the devices contacts of each other (every pair).
    void connect(std::initializer_list<std::string> ids) {
        for (const auto &a : ids) {
            for (const auto &b : ids) {
                if (a != b) _devices.at(a)->contacts.insert(b);
            }
        }
    }

    /// Hands every waiting packet to its recipient, and the packets that those cause, until none waits.
    /// Gives the number of packets delivered.
    std::size_t deliver(std::size_t limit = 100000) {
        std::size_t count = 0;
        while (!_pending.empty() && count < limit) {
            Pending next = std::move(_pending.front());
            _pending.pop_front();
            ++count;
            GroupDevice &to = *_devices.at(next.to);
            if (!to.online) {
                next.outcome->error = std::make_exception_ptr(StateError("Peer disconnected"));
            } else {
                delivered.push_back(Delivery{next.from, next.to, next.bytes});
                try {
                    test::awaitTask(to.engine->receive(_devices.at(next.from)->profile, next.bytes));
                } catch (const std::exception &error) {
                    to.refused.push_back(error.what());
                    next.outcome->error = std::make_exception_ptr(StateError("Peer refused the packet"));
                }
            }
            next.outcome->finish();
        }
        return count;
    }

    /// Fails every waiting send.
    void failPending() {
        while (!_pending.empty()) {
            Pending next = std::move(_pending.front());
            _pending.pop_front();
            next.outcome->error = std::make_exception_ptr(StateError("Peer disconnected"));
            next.outcome->finish();
        }
    }

    /// Flushes every device's engine, then delivers until nothing moves.
    void settle() {
        for (int round = 0; round < 8; ++round) {
            for (auto &[id, device] : _devices) {
                if (device->online) flushQuietly(device->engine, device.get());
            }
            if (deliver() == 0) break;
        }
    }

    /// Starts a flush of the device's engine without waiting for it.
    void startFlush(GroupDevice &device) { flushQuietly(device.engine, &device); }

    /// Closes the device's engine and starts a new one over the same store, as after a restart.
    void restart(GroupDevice &device) {
        test::awaitTask(device.engine->close());
        std::erase_if(_pending, [&](Pending &p) {
            if (p.from != device.id) return false;
            p.outcome->error = std::make_exception_ptr(StateError("Peer disconnected"));
            p.outcome->finish();
            return true;
        });
        device.engine = makeEngine(device);
        test::awaitTask(device.engine->start());
    }

    std::size_t pending() const { return _pending.size(); }
    std::size_t sends() const { return _sends; }
    /// The decoded bodies of the waiting packets, in order.
    std::vector<std::pair<std::string, Map>> pendingBodies() const {
        std::vector<std::pair<std::string, Map>> out;
        for (const auto &p : _pending) {
            const Map packet = parseJsonObject(toText(p.bytes));
            out.emplace_back(p.from + ">" + p.to, parseJsonObject(packet.at("body").asText()));
        }
        return out;
    }

    std::shared_ptr<PrivateGroupEngine> makeEngine(GroupDevice &device) {
        PrivateGroupEngine::Collaborators c;
        c.identity = device.identity;
        GroupDevice *d = &device;
        c.profile = [d] { return d->profile; };
        c.store = device.durable ? device.durable : std::shared_ptr<GroupStore>(device.store);
        c.contacts = [this, d] { return profiles(*d, false); };
        c.reachable = [this, d] { return profiles(*d, true); };
        c.isBlocked = [d](const std::string &id) { return d->blocked.contains(id); };
        c.send = [this, d](std::string peerId, Bytes bytes) {
            return send(this, d->id, std::move(peerId), std::move(bytes));
        };
        c.changed = [d] { ++d->changedCalls; };
        c.clock = [this] { return _clock.now(); };
        c.onError = [d](const std::exception &error) { d->errors.push_back(error.what()); };
        c.onMessage = [d](PrivateGroup group, Map message) { return notice(d, std::move(group), std::move(message)); };
        return std::make_shared<PrivateGroupEngine>(std::move(c));
    }

private:
    struct Pending {
        std::string from;
        std::string to;
        Bytes bytes;
        std::shared_ptr<zorim::detail::SharedOutcome<void>> outcome;
    };

    std::vector<PeerProfile> profiles(const GroupDevice &device, bool onlineOnly) const {
        std::vector<PeerProfile> out;
        for (const auto &id : device.contacts) {
            const GroupDevice &other = *_devices.at(id);
            if (device.blocked.contains(id) || (onlineOnly && (!other.online || !device.online))) continue;
            out.push_back(other.profile);
        }
        return out;
    }

    static QCoro::Task<> send(GroupNetwork *network, std::string from, std::string to, Bytes bytes) {
        ++network->_sends;
        auto outcome = std::make_shared<zorim::detail::SharedOutcome<void>>();
        network->_pending.push_back(Pending{std::move(from), std::move(to), std::move(bytes), outcome});
        zorim::detail::SharedOutcome<void>::Awaiter taken{outcome.get()};
        co_await taken;
    }

    // Started without waiting: a flush ends only when its pumps' sends were delivered.
    static QCoro::Task<> flushQuietly(std::shared_ptr<PrivateGroupEngine> engine, GroupDevice *device) {
        try {
            co_await engine->flush();
        } catch (const std::exception &error) {
            device->errors.push_back(error.what());
        }
    }

    static QCoro::Task<> notice(GroupDevice *device, PrivateGroup group, Map message) {
        device->notices.emplace_back(group.id(), message.at("text").asText());
        co_return;
    }

    ManualClock &_clock;
    std::map<std::string, std::unique_ptr<GroupDevice>> _devices;
    std::deque<Pending> _pending;
    std::size_t _sends = 0;
};

/// A test over a group network of alice, bob and carol, contacts of each other.
class GroupNetworkTest : public ::testing::Test {
protected:
    ManualClock clock;
    GroupNetwork net{clock};
    GroupDevice &alice = net.add("alice", "Alice");
    GroupDevice &bob = net.add("bob", "Bob");
    GroupDevice &carol = net.add("carol", "Carol");

    void SetUp() override { net.connect({"alice", "bob", "carol"}); }
};

/// {"body": the body as JSON text, "signature": its signature by `signer`}: a packet as a peer would write it.
inline Map signedPacket(const MeshIdentity &signer, const Map &body) {
    std::string text = encodeJson(body);
    std::string signature = signer.sign(text);
    Map packet;
    packet.append("body", std::move(text));
    packet.append("signature", std::move(signature));
    return packet;
}

inline Bytes packetBytes(const Map &packet) {
    return toBytes(encodeJson(packet));
}

/// The error text of `task`, or "" when it succeeds.
template <typename T> std::string failure(QCoro::Task<T> task) {
    try {
        test::awaitTask(std::move(task));
        return "";
    } catch (const std::exception &error) {
        return error.what();
    }
}

/// The error text of handing `bytes` from `from` to `to`, or "" when it was taken.
inline std::string refusal(GroupDevice &to, const GroupDevice &from, const Bytes &bytes) {
    return failure(to.engine->receive(from.profile, bytes));
}

inline std::string refusal(GroupDevice &to, const GroupDevice &from, const Map &packet) {
    return refusal(to, from, packetBytes(packet));
}

/// A post of `text` by `author` to `target` as a member would write it: its content sealed for the target.
inline Map postPacket(const GroupDevice &author, const std::string &groupId, std::int64_t epoch,
                      const GroupDevice &target, std::int64_t sequence, const std::string &suffix,
                      const std::string &text = "hi") {
    const std::string messageId = author.identity->id() + ":" + suffix;
    const std::string parcel = groupId + ":" + messageId + ":" + target.id;
    const Map content{{"message", messageId}, {"text", text}, {"contentType", "text"}};
    const Map sealed = SealedPayload::seal(*target.profile.identity(), encodeJson(content),
                                           groupId + ":" + std::to_string(epoch) + ":" + parcel);
    return signedPacket(*author.identity, Map{{"id", parcel},
                                              {"kind", "post"},
                                              {"group", groupId},
                                              {"epoch", epoch},
                                              {"author", author.id},
                                              {"target", target.id},
                                              {"sequence", sequence},
                                              {"message", messageId},
                                              {"sealed", sealed}});
}

} // namespace zorim::test
