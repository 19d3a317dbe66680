#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/bytes.h"
#include "core/change_stream.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/value.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"
#include "mesh/alias_table.h"
#include "mesh/area_boards.h"
#include "mesh/author_keys.h"
#include "mesh/frame_memory.h"
#include "mesh/insertion_ordered_map.h"
#include "mesh/link_table.h"
#include "mesh/mesh_limits.h"
#include "mesh/mesh_rate_claims.h"
#include "mesh/mesh_store.h"
#include "mesh/mesh_wire.h"
#include "mesh/public_area.h"
#include "mesh/receipt_waiters.h"
#include "mesh/relay_queue.h"
#include "mesh/router_frame.h"

namespace zorim {

/// What the router can tell about its reach: link counts, reachable peers and the relay queue.
struct MeshDiagnostics {
    std::size_t fastLinks = 0;
    std::optional<std::int64_t> maximumRouteHops; ///< nothing without a reachable peer
    std::size_t neighbours = 0;                   ///< reachable peers one hop away
    std::size_t pending = 0;
    std::size_t relayedPeers = 0; ///< reachable peers further away
    std::size_t slowLinks = 0;
};

/// Options of `MeshRouter::send`.
struct MeshSendOptions {
    bool bulk = false;  ///< file traffic: a smaller share of relay queues, retried last
    bool large = false; ///< may cross only high-bandwidth links
    std::optional<PeerProfile> recipientProfile = std::nullopt; ///< where the keys come from; default: `peers`
    bool waitForReceipt = false; ///< complete only when the receipt is back (at most 90 s)
};

/// Carries signed mesh envelopes between devices: checks every frame that arrives on a link,
/// delivers what is addressed to this device and floods the rest on within hop and lifetime limits.
/// Radios and sockets register themselves as links; the router only sees ids and send functions.
class MeshRouter {
public:
    using SendFunction = std::function<QCoro::Task<>(Bytes)>;
    using IdentityPtr = std::shared_ptr<const MeshIdentity>;

    /// What the router is built with; it owns none of these.
    struct Collaborators {
        /// The current alias identity; it signs what this device originates.
        IdentityPtr identity;
        /// This device's own alias identity (current or retired) for an alias id, or null.
        std::function<IdentityPtr(const std::string &aliasId)> recipientOf;
        /// The id of the known contact behind an alias profile, or nothing for a stranger.
        std::function<std::optional<std::string>(const PeerProfile &)> contactOf;
        /// The device's current public profile, read each time a frame is built.
        std::function<PeerProfile()> profileSource;
        /// The addresses presence frames advertise.
        std::function<std::vector<std::string>()> addressSource;
        /// The data sink: the plaintext of every data packet addressed to this device.
        std::function<QCoro::Task<>(MeshPeer, Bytes)> onData;
        /// The area sink for public posts.
        std::function<QCoro::Task<>(const AreaPost &)> onArea;
        /// Told after the router removed a link because sending on it timed out.
        std::function<void(const std::string &linkId)> onLinkLost;
        MeshStore *pendingStore = nullptr;
        MeshStore *publicStore = nullptr;
        MeshStore *flagStore = nullptr;
        /// Where every stored or compared time comes from; required (the composing code makes one
        /// clock for everything). Null fails the construction with "Router needs a clock".
        Clock *clock = nullptr;
        /// Frame ids, ephemeral keys, nonces and retry jitter; null means the system source.
        crypto::RandomSource *random = nullptr;
    };

    using SendOptions = MeshSendOptions;

    explicit MeshRouter(Collaborators collaborators);
    ~MeshRouter();
    MeshRouter(const MeshRouter &) = delete;
    MeshRouter &operator=(const MeshRouter &) = delete;

    /// The current alias identity; it signs what this device originates.
    const IdentityPtr &identity() const { return _identity; }
    /// The transport service hands over the new alias after a rotation.
    void setIdentity(IdentityPtr identity) { _identity = std::move(identity); }
    /// Aliases heard through presence.
    const std::unordered_map<std::string, MeshPeer> &peers() const { return _aliases.peers(); }

    Clock &clock() const { return _clock; }

    // Links ------------------------------------------------------------------------------------

    /// Registers (or replaces) a link and greets it; done when the greeting is done.
    QCoro::Task<> addLink(std::string linkId, SendFunction send, LinkBandwidth bandwidth = LinkBandwidth::high,
                          Micros sendTimeout = Micros(mesh::kDefaultSendTimeout));
    /// Forgets a link; nothing for an unknown id. Never reports through `onLinkLost`.
    void removeLink(const std::string &linkId);
    bool hasLink(const std::string &linkId) const { return _links.contains(linkId); }
    bool hasLinks() const { return !_links.empty(); }
    std::set<std::string> activeLinkIds() const { return _links.ids(); }

    // Frames -----------------------------------------------------------------------------------

    /// Handles one frame that arrived on a link. Checks that fail drop the frame silently; the
    /// frame's format errors, bad lifetimes and failures of its handling fail the call.
    QCoro::Task<> receive(std::string linkId, Bytes frame);

    /// Seals `payload` for the recipient alias `to`, keeps it in the relay queue and floods it.
    /// Done once flooded, or with `waitForReceipt` when the receipt is back. From a coroutine, build the
    /// options (and so the task) in a named local before awaiting it: GCC 12 destroys class temporaries
    /// of a `co_await` expression twice.
    QCoro::Task<> send(std::string to, Bytes payload, IdentityPtr identity = nullptr,
                       std::optional<Micros> lifetime = std::nullopt, SendOptions options = {});

    // Relay queue --------------------------------------------------------------------------------

    /// Restores the stores and starts the one-second tick.
    QCoro::Task<> start();
    /// Floods pending packets that are due (all live ones with `force`), at most 32 per pass.
    QCoro::Task<> retryPending(bool force = false);
    std::size_t pendingCount() const { return _queue.size(); }
    bool isPending(const std::string &packetId) const { return _queue.contains(packetId); }

    // Presence and upkeep ------------------------------------------------------------------------

    /// Re-floods the own leave notices and floods a fresh presence.
    QCoro::Task<> announce();
    bool hasRoute(const std::string &aliasId) const;
    bool hasHighBandwidthRoute(const std::string &aliasId) const;
    bool isDeparted(const std::string &aliasId) const;
    /// Expiry, presence on time and the retry pass; nothing once disposed.
    QCoro::Task<> tick();
    /// Floods a leave notice signed by the retired alias and marks the alias departed.
    QCoro::Task<> retireAlias(IdentityPtr retired);
    MeshDiagnostics diagnostics() const;
    /// A notice after every tick and whenever links, peers, routes, departures or public holdings change.
    ChangeStream &changes() { return _changes; }
    /// Stops the router: links forgotten, waiting senders failed with "Router disposed", changes closed.
    QCoro::Task<> dispose();
    bool disposed() const { return _disposed; }

    // Public area --------------------------------------------------------------------------------

    /// Signs, keeps and floods a post (an alert always reaches 7 hops). "Public rate limit" within 15 s
    /// of the last post or 120 s of the last alert; "Invalid public post" for an empty or too long text.
    QCoro::Task<AreaPost> publish(std::string text, bool alert, AreaReach reach);
    /// The live retained posts, oldest first.
    std::vector<AreaPost> publicHistory() const;
    /// Forgets every retained post and flag, in memory and in the stores.
    QCoro::Task<> clearPublicHistory();
    /// Visible peers with a route, at most `reach` hops away.
    std::int64_t estimatedAudience(AreaReach reach) const;
    /// Flags a live retained post once per alias, with a proof of work. "Flag rate limit" beyond 4 flags
    /// in 60 s; "Flag proof unavailable" when mining gives up.
    QCoro::Task<> flagPublic(std::string postId);
    /// The retained flags, oldest first.
    std::vector<AreaFlag> areaFlags() const;

    /// Sizes of the tables that peers can grow, for diagnostics and for checks of their bounds.
    struct TableSizes {
        std::size_t seen, deadlines, delivered, peers, routes, presenceFrames, departures, leaveNotices, pending,
            deposits, rateKeys, inventoryOffers;
    };
    TableSizes tableSizes() const;

private:
    using Link = mesh::RouterLink;
    using LinkPtr = mesh::LinkPtr;
    using Frame = mesh::RouterFrame;
    using FramePtr = mesh::FramePtr;

    /// Whether `this` still exists after a suspension.
    using Alive = std::weak_ptr<char>;
    Alive alive() const { return _alive; }

    // mesh_router.cpp: links, frames for one link, flooding
    static std::int64_t lifetimeOf(const Map &body);
    static std::shared_ptr<Frame> frameOf(Map envelope);
    /// A frame as it arrived: its body read from the signed bytes themselves.
    static std::shared_ptr<Frame> frameFromWire(Map envelope);
    static std::shared_ptr<Frame> frameFromWire(MeshWire::Received received);
    std::optional<Bytes> wireFrame(const Frame &frame, const Link &link) const;
    QCoro::Task<> flood(FramePtr frame, std::string except);
    /// Floods on every link.
    QCoro::Task<> flood(FramePtr frame) { return flood(std::move(frame), std::string()); }
    /// Sends prepared bytes within the link's time-out. A time-out (any failure with
    /// `dropOnAnyFailure`) removes and reports the link when it still is the same registration.
    QCoro::Task<bool> sendOnLink(LinkPtr link, Bytes bytes, bool dropOnAnyFailure);
    /// Sends frames to one link one after the other; any failure drops the link and ends it.
    QCoro::Task<> sendEach(LinkPtr link, std::vector<FramePtr> frames);
    void dropFailedLink(const LinkPtr &link);
    LinkPtr linkOf(const std::string &linkId) const;
    std::string randomId();
    void markSeen(const std::string &id);

    // mesh_router_receive.cpp: the receive pipeline
    QCoro::Task<> receiveChecked(std::string linkId, std::shared_ptr<Frame> frame, std::int64_t hops);
    QCoro::Task<> handleLeave(std::string linkId, std::shared_ptr<Frame> frame, std::int64_t hops,
                              std::string authorId);
    QCoro::Task<> handleForwarded(std::string linkId, std::shared_ptr<Frame> frame, std::int64_t hops,
                                  std::string authorId);

    // mesh_router_data.cpp: private data packets and receipts
    QCoro::Task<> sendChecked(std::string to, Bytes payload, IdentityPtr signer, Micros lifetime, SendOptions options,
                              X25519PublicKey recipientKey);
    QCoro::Task<> deliver(std::shared_ptr<Frame> frame, IdentityPtr addressee, PeerProfile author);
    QCoro::Task<> sendReceipt(std::string packetId, std::string authorId, IdentityPtr addressee);
    QCoro::Task<> settleReceipt(std::shared_ptr<Frame> receipt, std::string authorId);
    Map profileFor(const MeshIdentity &signer) const;

    // mesh_router_queue.cpp: the relay queue
    QCoro::Task<> retain(FramePtr frame, bool bulk);
    bool admitRelayDeposit(const Frame &frame);
    void forgetPacket(const std::string &packetId);
    void scheduleRetry(const std::string &packetId);
    QCoro::Task<> removeStored(std::string packetId);
    /// Loads the stored relay queue at start; refused or unreadable records are removed.
    QCoro::Task<> restorePending(std::vector<std::string> texts);
    /// Retry pass: strangers' packets whose recipient has had no route here for long leave the queue.
    QCoro::Task<> dropUnroutedStrangers();

    // mesh_router_presence.cpp: routes, peers, departures, greetings
    bool learnRoute(const std::string &linkId, const Frame &frame, std::int64_t hops, const std::string &authorId);
    bool updatePeer(const FramePtr &frame, const std::string &authorId);
    QCoro::Task<> greetDirectLink(std::string linkId);
    void rememberDeparture(const std::string &aliasId, const FramePtr &leave);
    QCoro::Task<> sendDepartures(std::string linkId);
    QCoro::Task<> replayPresence(LinkPtr link);
    /// Signs a body made by this device and gives it its local deadline and a seen mark.
    std::shared_ptr<Frame> ownFrame(const Map &body, const MeshIdentity &signer, std::int64_t lifetimeMs);

    // mesh_router_public.cpp: public posts
    /// {"id", "name", "identity"} of the current alias under the public profile's name.
    Map publicAuthor() const;
    QCoro::Task<> receivePublic(std::string linkId, std::shared_ptr<Frame> frame, std::int64_t hops,
                                std::string authorId);
    QCoro::Task<> retainPublic(std::string postId, FramePtr frame, bool received);
    /// Loads the stored posts at start, each checked again; refused or unreadable records are removed.
    QCoro::Task<> restorePublic(std::vector<std::string> texts);
    /// Tick: posts at the end of their life leave memory and the store.
    QCoro::Task<> expirePosts();

    // mesh_router_flags.cpp: flags
    QCoro::Task<> receiveAreaFlag(std::string linkId, std::shared_ptr<Frame> frame, std::int64_t hops,
                                  std::string authorId);
    QCoro::Task<bool> retainFlag(FramePtr frame, PeerProfile flagger, std::string linkId, TimePoint deadline,
                                 bool persist = true);
    /// Loads the stored flags at start (after the posts); refused or unreadable records are removed.
    QCoro::Task<> restoreFlags(std::vector<std::string> texts);
    /// Tick: flags at the end of their life, or whose post is gone, leave memory and the store.
    QCoro::Task<> expireFlags();

    // mesh_router_inventory.cpp: what direct neighbours offer and ask of each other
    QCoro::Task<> sendPublicInventory(std::string linkId);
    QCoro::Task<> sendPublicControl(std::string linkId, std::string kind, std::vector<std::string> ids,
                                    std::optional<Map> flagPosts = std::nullopt);
    QCoro::Task<> receivePublicControl(std::string linkId, std::shared_ptr<Frame> frame, std::int64_t hops);
    QCoro::Task<> serveRequest(std::string linkId, std::vector<std::string> ids);
    QCoro::Task<> requestKnownFlags(std::string linkId);

    Collaborators _c;
    Clock &_clock;
    crypto::RandomSource *_random;
    std::shared_ptr<char> _alive = std::make_shared<char>();
    IdentityPtr _identity;

    mesh::LinkTable _links;
    mesh::FrameMemory _memory;
    mesh::AuthorKeys _authorKeys;
    mesh::ReceiptWaiters _receiptWaiters;
    MeshRateClaims _rates;
    mesh::RelayQueue _queue;
    mesh::AliasTable _aliases;
    mesh::DepartureBook _departures;
    std::optional<TimePoint> _lastAnnounce;
    mesh::AreaPostBoard _posts;
    mesh::AreaFlagBoard _flags;
    mesh::AreaInventory _inventory;

    bool _disposed = false;
    std::unique_ptr<ClockTimer> _timer;
    ChangeStream _changes;
};

} // namespace zorim
