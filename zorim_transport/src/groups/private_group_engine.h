#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/value.h"
#include "groups/group_ledger.h"
#include "groups/group_outbox.h"
#include "groups/group_pumps.h"
#include "groups/group_rate_limits.h"
#include "groups/group_seen_keys.h"
#include "groups/group_store.h"
#include "groups/insertion_map.h"
#include "groups/private_group.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"

namespace zorim {

/// The fields a group packet body of `kind` starts with, in their signed order: "id", "kind", "group", "epoch",
/// "author".
Map groupBodyHead(const std::string &id, const std::string &kind, const std::string &groupId, std::int64_t epoch,
                  const std::string &author);

/// Every private group of this device with its outgoing group packets, kept receipts and seen packet
/// keys. Each change (a user's operation, a received packet, a delivery mark, a purge) runs as one
/// all-or-nothing transaction on a serial chain and writes exactly the records that changed to the store.
///
/// Must be owned by a `std::shared_ptr`: background flushes and pumps keep the engine alive while they run.
class PrivateGroupEngine : public std::enable_shared_from_this<PrivateGroupEngine> {
public:
    using GroupPtr = GroupLedger::GroupPtr;
    using EntryPtr = GroupOutbox::EntryPtr;
    using ReceiptPtr = GroupOutbox::ReceiptPtr;

    static constexpr std::size_t kMaxGroups = 32;
    /// Pending invitations one owner may hold on this device.
    static constexpr std::size_t kMaxPendingInvitations = 4;
    static constexpr std::size_t kMaxQueue = GroupOutbox::kMaxQueue;
    static constexpr std::size_t kMaxSeen = GroupSeenKeys::kMaxSeen;
    static constexpr std::size_t kMaxReceipts = GroupOutbox::kMaxReceipts;
    static constexpr std::size_t kMaxClaims = GroupRateLimits::kMaxClaims;
    static constexpr std::size_t kMaxPacketBytes = 16384;
    static constexpr std::size_t kMaxPacketIdLength = 256;
    static constexpr std::size_t kMaxSenderFrames = GroupRateLimits::kMaxSenderFrames;
    static constexpr std::size_t kMaxAuthorPosts = GroupRateLimits::kMaxAuthorPosts;
    static constexpr std::size_t kWindowBits = 1024;
    static constexpr std::int64_t kMaxSequence = 9007199254740991;
    static constexpr std::int64_t kLifetimeMs = 86'400'000;
    static constexpr Micros kRateWindow = GroupRateLimits::kWindow;
    static constexpr std::size_t kIdBytes = 18;

    /// What the engine needs from the transport service that owns it.
    struct Collaborators {
        /// The device's long-term identity: signs, opens sealed posts, prefixes own message ids.
        std::shared_ptr<MeshIdentity> identity;
        /// The own member profile.
        std::function<PeerProfile()> profile;
        std::shared_ptr<GroupStore> store;
        /// Contacts that may be invited.
        std::function<std::vector<PeerProfile>()> contacts;
        /// Contacts a packet can be handed to now.
        std::function<std::vector<PeerProfile>()> reachable;
        std::function<bool(const std::string &id)> isBlocked;
        /// Hands one packet to one peer; completes when the peer has taken it.
        std::function<QCoro::Task<>(std::string peerId, Bytes packet)> send;
        /// After every commit that wrote records.
        std::function<void()> changed;
        std::function<TimePoint()> clock;
        /// Failures of background flushes and of the message notice.
        std::function<void(const std::exception &)> onError;
        /// After a change stored a newly arrived post; optional.
        std::function<QCoro::Task<>(PrivateGroup group, Map message)> onMessage;
    };

    explicit PrivateGroupEngine(Collaborators collaborators, crypto::RandomSource &random = crypto::systemRandom());
    PrivateGroupEngine(const PrivateGroupEngine &) = delete;
    PrivateGroupEngine &operator=(const PrivateGroupEngine &) = delete;

    /// Loads, restores and checks the stored state, then purges it.
    QCoro::Task<> start();
    /// Waits for the changes queued so far, then refuses every later change with "Group engine closed".
    QCoro::Task<> close();
    bool closed() const { return _closed; }

    /// Handles one packet that `sender` handed over.
    QCoro::Task<> receive(PeerProfile sender, Bytes bytes);
    /// Purges, then runs (or joins) one pump per reachable contact until all have ended.
    QCoro::Task<> flush();

    /// Creates a group owned by this device and invites 1 to 15 contacts.
    QCoro::Task<PrivateGroup> create(std::string name, std::vector<PeerProfile> invitees);
    /// Accepts or declines a pending invitation.
    QCoro::Task<> decide(std::string groupId, bool accept);
    /// Posts a text (or a meeting point) sealed for every other joined member; gives the message id.
    QCoro::Task<std::string> post(std::string groupId, std::string text, bool meetingPoint = false);
    /// Leaves a group, or closes it when this device owns it.
    QCoro::Task<> leave(std::string groupId);
    /// Marks the group's received messages read and answers them with "read" receipts.
    QCoro::Task<> markRead(std::string groupId);
    /// Empties every group's messages with their queued posts and receipts.
    QCoro::Task<> clearHistory();

    /// Copies of the groups, in insertion order.
    std::vector<PrivateGroup> groups() const;
    /// The held group with this id, or null.
    const PrivateGroup *group(const std::string &id) const;
    const InsertionMap<EntryPtr> &queue() const { return _outbox.queue(); }
    const InsertionMap<ReceiptPtr> &receipts() const { return _outbox.receipts(); }
    const InsertionMap<std::int64_t> &seen() const { return _seen.keys(); }

    /// Whether two profiles have the same id and the same "signing" and "recipient" key texts.
    static bool sameKeys(const PeerProfile &a, const PeerProfile &b);
    /// Checks a manifest and its owner's signature; gives the group it describes, neither accepted nor declined.
    static PrivateGroup verifyManifest(const std::string &manifest, const std::string &signature);
    /// Takes a post sequence into the author's replay window of the group: false for a repeat or a sequence
    /// older than the window (nothing changes then); "Invalid group sequence" outside 1 to 2^53 - 1.
    static bool recordSequence(PrivateGroup &group, const std::string &author, std::int64_t sequence);
    /// Whether a group takes one of the 32 places: every group but an invitation this device turned away
    /// without ever becoming a member (declined, and the manifest does not list `ownId`).
    static bool takesPlace(const PrivateGroup &group, const std::string &ownId);

private:
    using Body = std::function<void()>;

    // --- change transactions and records (private_group_engine.cpp)
    QCoro::Task<> _change(Body body);
    PrivateGroup *_editGroup(const std::string &groupId) { return _ledger.edit(groupId); }
    void _restoreRecords(const GroupRecords &records);
    void _checkRestored() const;
    std::string _id();
    std::int64_t _nowMs() const;
    std::int64_t _expiry() const { return _nowMs() + kLifetimeMs; }
    bool _blocked(const std::string &id) const;
    std::size_t _placesTaken(const std::string &ownId) const;

    // --- packets and reception (private_group_packets.cpp)
    Map _signed(Map fields) const;
    void _membership(PrivateGroup &group, const std::vector<PeerProfile> &members);
    struct Received {
        std::string groupId;
        GroupMessage message;
    };
    void _receiveBody(const PeerProfile &sender, const Map &packet, Received &received);
    void _receiveInvite(const PeerProfile &sender, const Map &packet, const Map &body, const std::string &bodyText);
    void _receiveDecision(const PeerProfile &sender, PrivateGroup &group, const Map &body, const std::string &bodyText,
                          const std::string &signature);
    void _receiveMembership(PrivateGroup &group, const Map &body, const std::string &bodyText,
                            const std::string &signature);
    void _receiveFrame(const PeerProfile &sender, PrivateGroup &group, const Map &packet, const Map &body,
                       Received &received);
    void _receivePost(PrivateGroup &group, const Map &packet, const Map &body, const PeerProfile &author,
                      const std::string &seenKey, Received &received);
    void _receiveReceipt(PrivateGroup &group, const Map &packet, const Map &body, const std::string &seenKey);
    void _markSeen(const std::string &key) { _seen.mark(key, _expiry()); }

    // --- queue, pumps and receipts (private_group_queue.cpp)
    void _enqueue(const Map &packet, const std::string &groupId, const std::optional<std::string> &recipient = {},
                  const std::optional<PeerProfile> &recipientProfile = {});
    void _kick();
    QCoro::Task<> _pumpPeer(PeerProfile contact);
    QCoro::Task<> _runPump(PeerProfile contact, GroupPumps::Outcome outcome);
    bool _eligible(const GroupQueueEntry &entry, const PeerProfile &contact, const std::string &ownId) const;
    void _receipt(PrivateGroup &group, const std::string &parcelId, const std::string &messageId,
                  const std::string &target, const std::string &status);
    void _answerPost(PrivateGroup &group, const std::string &parcelId, const std::string &messageId,
                     const std::string &target, const std::string &status);
    Map _keptReceipt(PrivateGroup &group, const std::string &parcelId, const std::string &messageId,
                     const std::string &target, const std::string &status);
    void _refreshParcels(PrivateGroup &group);
    Map _sealedPost(const PrivateGroup &group, const std::string &parcelId, const std::string &target,
                    const PeerProfile &recipient, std::int64_t sequence, const std::string &messageId,
                    const std::string &text, const std::string &contentType) const;

    // --- purge (private_group_windows.cpp)
    void _purge();
    void _dropDismissed();

    // --- operations (private_group_operations.cpp)
    void _createBody(const std::string &name, const std::vector<PeerProfile> &invitees, const PeerProfile &own,
                     PrivateGroup &result);
    void _decideBody(const std::string &groupId, bool accept);
    std::string _postBody(const std::string &groupId, const std::string &text, bool meetingPoint);
    void _leaveBody(const std::string &groupId);
    void _markReadBody(const std::string &groupId);
    void _clearHistoryBody();

    Collaborators _c;
    crypto::RandomSource &_random;

    // Each role owns its state; `_change` makes one transaction of their edits.
    GroupLedger _ledger;     // the groups, their committed records and the rollback snapshot
    GroupOutbox _outbox;     // outgoing packets and kept receipts
    GroupSeenKeys _seen;     // keys of the packets already handled
    GroupRateLimits _rates;  // sender and author rates, never rolled back
    GroupPumps _pumps;       // one sending pump per contact
    AsyncMutex _changeChain; // the serial chain of changes
    bool _closed = false;
};

} // namespace zorim
