/*
 * Checks how the mesh router handles public posts and flags across devices. It covers how far
 * posts travel, the hop limit on busy devices, when flags hide a post, expiry, change notices,
 * every public rate limit, inventory exchange and flag validation. Two harnesses are used.
 * `SimulatedMesh` wires many routers on a shared clock and checks outcomes across devices. `Area`
 * drives one router with hand-signed frames over named links and records every frame it sends, so
 * single checks can be isolated. Each case builds its own harness, so no state carries over
 * between cases.
 */
#include <gtest/gtest.h>

#include <set>

#include "await_task.h"
#include "core/encoding.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"
#include "simulated_mesh.h"
#include "core/value_json.h"

using namespace zorim;
using namespace std::chrono_literals;

namespace {

// The devices that hold a post in their history.
std::set<std::size_t> holders(test::SimulatedMesh &mesh, const std::string &postId) {
    // A set is used so the result can be compared directly with `range`, whatever order the
    // devices are scanned in.
    std::set<std::size_t> found;
    for (std::size_t i = 0; i < mesh.size(); ++i) {
        for (const AreaPost &post : mesh.router(i).publicHistory()) {
            if (post.id == postId) found.insert(i);
        }
    }
    return found;
}

// Both ends are included: range(0, 3) gives {0, 1, 2, 3}, which is a post's origin plus every
// device up to three hops away on a chain.
std::set<std::size_t> range(std::size_t first, std::size_t last) {
    std::set<std::size_t> out;
    for (std::size_t i = first; i <= last; ++i)
        out.insert(i);
    return out;
}

// The text is padded with spaces on purpose: the first test checks that the stored post text comes
// back trimmed.
AreaPost publish(test::SimulatedMesh &mesh, std::size_t from, bool alert, AreaReach reach) {
    return test::awaitTask(mesh.router(from).publish("  Bridge closed  ", alert, reach));
}

} // namespace

// On a chain of nine devices a post arrives exactly as far as its reach, an alert seven hops.
TEST(MeshRouterTest, PostsArriveExactlyAsFarAsTheirReach) {
    // Chain 0–1–…–8 with device 0 publishing, so device i sits exactly i hops from the author and
    // the holders show the hop count reached.
    test::SimulatedMesh mesh(9);
    for (std::size_t i = 0; i + 1 < mesh.size(); ++i)
        mesh.connect(i, i + 1);
    mesh.run(1s); // the greetings' presence settles first
    struct Case {
        const char *name;
        bool alert;
        AreaReach reach;
        std::size_t farthest;
    };
    // `farthest` is both the last device reached and the expected hop count. An alert reaches 7
    // whatever reach was chosen, so the "close" choice is overridden.
    const std::vector<Case> cases = {
        {"close", false, AreaReach::close, 1},
        {"surroundings", false, AreaReach::surroundings, 3},
        {"zone", false, AreaReach::zone, 7},
        {"alert chosen close", true, AreaReach::close, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Frames are counted across the whole mesh. For "surroundings" this gives 0→1, 1→2 and
        // 2→3, which is 3 frames, because device 3 at full reach sends nothing on.
        const std::size_t sentBefore = mesh.totalFramesSent();
        const AreaPost post = publish(mesh, 0, c.alert, c.reach);
        EXPECT_EQ(post.text, "Bridge closed");
        // Lifetime comes from the post kind alone: 6 h for alerts and 3 h for other posts,
        // whatever the reach.
        EXPECT_EQ(post.expiresAt - post.receivedAt, c.alert ? Micros(6h) : Micros(3h));
        mesh.run(1s);
        EXPECT_EQ(holders(mesh, post.id), range(0, c.farthest));
        // One frame per hop: the last device within reach forwards nothing.
        EXPECT_EQ(mesh.totalFramesSent() - sentBefore, c.farthest);
        EXPECT_EQ(mesh.device(c.farthest).areaPosts.back().id, post.id);
        // The alert case runs last, so the longer spacing that own alerts need never comes into
        // play.
        mesh.run(15s); // the spacing of own posts
    }
    // Checks that no device recorded an error while receiving, so every frame in the chain decoded
    // and passed its checks.
    for (std::size_t i = 0; i < mesh.size(); ++i)
        EXPECT_TRUE(mesh.device(i).receiveErrors.empty()) << i;
}

// A device with six links sends and forwards public frames five hops at most.
TEST(MeshRouterTest, BusyDeviceShortensAlertsToFiveHops) {
    // Hub 0 has six links (leaves 1–5 and device 6), and a chain 6–12 hangs off device 6. From the
    // hub, device 10 is five hops away and devices 11 and 12 are beyond reach.
    test::SimulatedMesh mesh(13);
    for (std::size_t leaf = 1; leaf <= 5; ++leaf)
        mesh.connect(0, leaf);
    mesh.connect(0, 6);
    for (std::size_t i = 6; i < 12; ++i)
        mesh.connect(i, i + 1);
    const AreaPost alert = publish(mesh, 0, true, AreaReach::zone);
    mesh.run(1s);
    EXPECT_EQ(holders(mesh, alert.id), range(0, 10));

    // Forwarded by the hub, an alert from a leaf keeps the hub's limit: five hops from the leaf.
    const AreaPost relayed = publish(mesh, 1, true, AreaReach::zone);
    mesh.run(1s);
    // Counted from leaf 1: the hub is 1 hop away, leaves 2–6 are 2 hops, and device 9 is 5 hops.
    // So devices 10–12 miss the alert even though its zone reach would allow 7.
    EXPECT_EQ(holders(mesh, relayed.id), range(0, 9));
}

// Flags from three distinct flaggers over three of ten active links hide a post; two do not; a single
// flag from a verified contact does.
TEST(MeshRouterTest, FlagsHideAPostOnlyFromEnoughLinksOrAVerifiedContact) {
    // Star of ten leaves around observer 0, so each flagger's flag reaches the observer over a
    // separate link out of ten active ones.
    test::SimulatedMesh mesh(11);
    for (std::size_t leaf = 1; leaf <= 10; ++leaf)
        mesh.connect(0, leaf);
    const AreaPost post = publish(mesh, 1, false, AreaReach::surroundings);
    mesh.run(1s);
    ASSERT_EQ(holders(mesh, post.id), range(0, 10));

    MeshRouter &observer = mesh.router(0);
    // `verified` treats only the profile whose id equals `friendAlias` as a verified contact. The
    // alias is assigned only for the second post.
    const AreaFlagPolicy policy;
    std::string friendAlias;
    auto verified = [&](const PeerProfile &profile) { return profile.id() == friendAlias; };
    // Evaluated on every call, against the observer's current flags, its active link ids and the
    // shared clock, so each call reflects the flags received so far.
    auto hidden = [&]() {
        return policy.flagged(post, observer.areaFlags(), observer.activeLinkIds(), mesh.clock.now(), verified);
    };
    // Two distinct flaggers over two distinct links are not enough out of ten active links.
    for (std::size_t flagger : {2, 3}) {
        test::awaitTask(mesh.router(flagger).flagPublic(post.id));
        mesh.run(1s);
    }
    EXPECT_EQ(observer.areaFlags().size(), 2u);
    EXPECT_FALSE(hidden());
    // Flagging twice with one alias sends one flag.
    test::awaitTask(mesh.router(3).flagPublic(post.id));
    mesh.run(1s);
    // The repeat flag from device 3 adds nothing: the observer still holds one flag per flagger.
    EXPECT_EQ(observer.areaFlags().size(), 2u);

    // A third flagger on a third link reaches the threshold and the post is hidden.
    test::awaitTask(mesh.router(4).flagPublic(post.id));
    mesh.run(1s);
    EXPECT_EQ(observer.areaFlags().size(), 3u);
    EXPECT_TRUE(hidden());
    // The first flag kept is device 2's, and it records the link it arrived over, which is what
    // the policy counts links by.
    EXPECT_EQ(observer.areaFlags().front().linkId, mesh.linkId(0, 2));

    // Another post: one flag of a verified contact is enough.
    mesh.run(15s);
    // Published 15 s after the first post, matching the spacing that the rate test shows own posts
    // need.
    const AreaPost second = publish(mesh, 1, false, AreaReach::surroundings);
    mesh.run(1s);
    // Only device 5 flags the second post, so a single flag must be enough once its author counts
    // as verified.
    friendAlias = mesh.device(5).alias->id();
    test::awaitTask(mesh.router(5).flagPublic(second.id));
    mesh.run(1s);
    EXPECT_TRUE(policy.flagged(second, observer.areaFlags(), observer.activeLinkIds(), mesh.clock.now(), verified));
    // The same flags are checked at the same moment. With the alias cleared, the lone flag no
    // longer hides the post, so it counted only because its author was verified.
    friendAlias.clear();
    EXPECT_FALSE(policy.flagged(second, observer.areaFlags(), observer.activeLinkIds(), mesh.clock.now(), verified));
}

// Posts and their flags leave every device, and every store, at the end of the post's life.
TEST(MeshRouterTest, ExpiredPostsAndTheirFlagsDisappear) {
    // Timeline: publish at T, the flag is sent at T+1 s, and the check runs at T+2 s. After
    // running 3 h − 3 s it is T+3 h − 1 s and the post is still held. Two seconds later it is T+3
    // h + 1 s and the post is gone.
    test::SimulatedMesh mesh(3);
    mesh.connect(0, 1);
    mesh.connect(1, 2);
    mesh.startAll();
    const AreaPost post = publish(mesh, 0, false, AreaReach::surroundings);
    mesh.run(1s);
    test::awaitTask(mesh.router(2).flagPublic(post.id));
    mesh.run(1s);
    for (std::size_t i = 0; i < mesh.size(); ++i) {
        EXPECT_EQ(mesh.device(i).publicStore.texts.size(), 1u) << i;
        EXPECT_EQ(mesh.router(i).areaFlags().size(), 1u) << i;
    }
    mesh.run(3h - 3s);
    EXPECT_EQ(holders(mesh, post.id), range(0, 2));
    mesh.run(2s);
    for (std::size_t i = 0; i < mesh.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(mesh.router(i).publicHistory().empty());
        EXPECT_TRUE(mesh.router(i).areaFlags().empty());
        // The stores are checked as well as the router's lists, so an expired post or flag does
        // not come back from storage.
        EXPECT_TRUE(mesh.device(i).publicStore.texts.empty());
        EXPECT_TRUE(mesh.device(i).flagStore.texts.empty());
    }
}

// Screens re-read the public area on change notices: keeping a post or a flag and clearing the history
// each tell them (no time passes here, so no tick adds notices of its own).
TEST(MeshRouterTest, PublicHoldingsChangesAreNoticed) {
    test::SimulatedMesh mesh(2);
    mesh.connect(0, 1);
    mesh.startAll();
    int notices = 0;
    // Only router 0's notices are counted. The subscription object is kept alive so listening
    // continues until the end of the test.
    auto subscription = mesh.router(0).changes().listen([&] { ++notices; });
    const AreaPost post = publish(mesh, 0, false, AreaReach::close);
    EXPECT_GE(notices, 1);
    notices = 0;
    test::awaitTask(mesh.router(0).flagPublic(post.id));
    ASSERT_EQ(mesh.router(0).areaFlags().size(), 1u);
    EXPECT_GE(notices, 1);
    notices = 0;
    test::awaitTask(mesh.router(0).clearPublicHistory());
    // Exactly one notice here, because no clock time passes and so no tick can add notices of its
    // own.
    EXPECT_EQ(notices, 1);
}

namespace {

// One router and hand-made frames from other aliases over named links whose sends are kept.
struct Area {
    ManualClock clock;
    std::shared_ptr<MeshIdentity> me = MeshIdentity::create();
    std::vector<std::shared_ptr<MeshIdentity>> others;
    test::MemoryMeshStore pending, posts, flags;
    std::map<std::string, std::vector<Bytes>> sent;
    std::unique_ptr<MeshRouter> router;
    int nextId = 0;

    // The collaborators resolve no recipient, no contact and no addresses, and they ignore
    // delivered data and posts. Only the stores, the clock and the recorded link sends can show
    // what the router did.
    Area() {
        MeshRouter::Collaborators c;
        c.identity = me;
        c.recipientOf = [](const std::string &) -> MeshRouter::IdentityPtr { return nullptr; };
        c.contactOf = [](const PeerProfile &) { return std::optional<std::string>(); };
        c.profileSource = [this]() { return PeerProfile(me->id(), "Area"); };
        c.addressSource = []() { return std::vector<std::string>{}; };
        c.onData = [](MeshPeer, Bytes) -> QCoro::Task<> { co_return; };
        c.onArea = [](const AreaPost &) -> QCoro::Task<> { co_return; };
        c.onLinkLost = [](const std::string &) {};
        c.pendingStore = &pending;
        c.publicStore = &posts;
        c.flagStore = &flags;
        c.clock = &clock;
        router = std::make_unique<MeshRouter>(std::move(c));
    }

    // Adding a link twice is skipped, so `receive` can call this on every frame. Each send is
    // appended to that link's list in `sent`.
    void link(const std::string &id) {
        if (router->hasLink(id)) return;
        test::awaitTask(router->addLink(id, [this, id](Bytes bytes) -> QCoro::Task<> {
            sent[id].push_back(std::move(bytes));
            co_return;
        }));
    }

    // Identities are created lazily and kept, so the same index always returns the same alias for
    // this `Area`.
    const MeshIdentity &other(std::size_t index) {
        while (others.size() <= index)
            others.push_back(MeshIdentity::create());
        return *others[index];
    }

    // The counter also names fresh links ("in" + newId()), which lets a test spread attempts over
    // links that have never sent anything.
    std::string newId() { return "frame-" + std::to_string(nextId++); }

    static Map author(const MeshIdentity &identity, const std::string &name = "Other") {
        return Map{{"id", identity.id()}, {"name", name}, {"identity", identity.publicKeys()}};
    }

    // Hops and `remainingMs` are set after signing, so tests can change them without re-signing.
    // The body must carry `lifetimeMs`, because `remainingMs` is copied from it.
    Bytes frame(const Map &body, const MeshIdentity &signer, std::int64_t hops = 0) {
        Map envelope = MeshWire::sign(encodeJson(body), signer);
        envelope.set("hops", hops);
        envelope.set("remainingMs", body.at("lifetimeMs").asInt());
        return MeshWire::encode(envelope);
    }

    // Reach 7 for alerts and 3 otherwise, with a one-hour lifetime.
    Bytes post(const std::string &id, const MeshIdentity &signer, bool alert = false, std::int64_t hops = 0) {
        return frame(Map{{"version", 4},
                         {"kind", "public"},
                         {"id", id},
                         {"profile", author(signer)},
                         {"text", "news"},
                         {"alert", alert},
                         {"reach", alert ? 7 : 3},
                         {"lifetimeMs", 3'600'000}},
                     signer, hops);
    }

    // Finds the smallest non-negative nonce that `validWork` accepts for this post and flagger.
    // The fixed profile name is required: the "named" case in `FlagChecks` shows that any other
    // name is not kept.
    Bytes flag(const std::string &id, const std::string &postId, const MeshIdentity &signer, std::int64_t hops = 0) {
        std::int64_t nonce = 0;
        while (!AreaFlag::validWork(postId, signer.id(), nonce))
            ++nonce;
        return frame(Map{{"version", 4},
                         {"kind", "areaFlag"},
                         {"id", id},
                         {"profile", author(signer, "ZorimTalk")},
                         {"ack", postId},
                         {"nonce", nonce},
                         {"reach", 3},
                         {"lifetimeMs", 3'000'000}},
                     signer, hops);
    }

    // Control frames are always signed by other(0), get a fresh id and live 60 s. `flagPosts` maps
    // an offered id to the post it flags.
    Bytes control(const std::string &kind, List ids, std::optional<Map> flagPosts = std::nullopt,
                  std::int64_t hops = 0) {
        Map body{{"version", 4}, {"kind", kind}, {"id", newId()}, {"profile", author(other(0))}, {"ids", ids}};
        if (flagPosts) body.set("flagPosts", *flagPosts);
        body.set("lifetimeMs", 60000);
        return frame(body, other(0), hops);
    }

    // Returns the error text of the receive call, or an empty string when it succeeded.
    std::string receive(const std::string &linkId, Bytes bytes) {
        link(linkId);
        return test::failureOf(router->receive(linkId, std::move(bytes)));
    }

    // The ids of the control frames of one kind sent to a link, one list per frame.
    std::vector<std::vector<std::string>> controls(const std::string &linkId, const std::string &kind) {
        // Decodes each frame sent to the link and keeps only the id list of frames of the
        // requested kind, in the order they were sent.
        std::vector<std::vector<std::string>> out;
        for (const Bytes &bytes : sent[linkId]) {
            const Map body = parseJsonObject(MeshWire::decode(bytes).at("body").asText());
            if (body.at("kind").asText() != kind) continue;
            std::vector<std::string> ids;
            for (const Value &id : body.at("ids").asList())
                ids.push_back(id.asText());
            out.push_back(ids);
        }
        return out;
    }
};

// `accepted` counts the effect an attempt leaves behind. For silently dropped frames (empty
// `refusal`) this count is the only evidence of a refusal.
struct RateCase {
    const char *name;
    int allowed;
    std::chrono::seconds window;
    std::function<void(Area &)> prepare;
    std::function<std::string(Area &, int attempt)> attempt; // error of the attempt, empty when none
    std::function<std::size_t(Area &)> accepted;
    const char *refusal; // the error of a refused attempt; empty: dropped silently
};

// Runs the action and returns the message of any thrown std::exception, or an empty string when
// nothing was thrown.
std::string failureOf(std::function<void()> action) {
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return {};
}

} // namespace

// Every public rate: the attempts beyond the limit are refused, and once the window has passed the
// next one is accepted again.
TEST(MeshRouterTest, EveryPublicRateRefusesItsExcess) {
    auto history = [](Area &a) { return a.router->publicHistory().size(); };
    auto flagCount = [](Area &a) { return a.router->areaFlags().size(); };
    // Each post comes over its own link from its own author (other(100 + i)), so preparing the
    // posts uses up no link or author rate. The posts are named post-0, post-1, and so on for the
    // flag attempts.
    auto somePosts = [](int count) {
        return [count](Area &a) {
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(a.receive("posts" + std::to_string(i), a.post("post-" + std::to_string(i), a.other(100 + i))),
                          "");
        };
    };
    auto none = [](Area &) {};
    // Each case isolates one limit. Author and flagger limits use a fresh link per attempt, and
    // link limits use a fresh author per attempt. Own actions throw their refusal, while received
    // frames are dropped without an error.
    const std::vector<RateCase> cases = {
        {"own posts 15 s apart", 1, 15s, none,
         [](Area &a, int) {
             return failureOf([&] { test::awaitTask(a.router->publish("hello", false, AreaReach::close)); });
         },
         history, "Public rate limit"},
        {"own alerts 120 s apart", 1, 120s, none,
         [](Area &a, int) {
             return failureOf([&] { test::awaitTask(a.router->publish("fire", true, AreaReach::zone)); });
         },
         history, "Public rate limit"},
        {"own flags: 4 per 60 s", 4, 60s, somePosts(8),
         [](Area &a, int i) {
             // Each attempt flags a different post. A case makes allowed + 4 attempts, so 4
             // allowed flags need post-0 to post-7, which is why eight posts are prepared.
             return failureOf([&] { test::awaitTask(a.router->flagPublic("post-" + std::to_string(i))); });
         },
         flagCount, "Flag rate limit"},
        {"posts of one author: 4 per 60 s", 4, 60s, none,
         [](Area &a, int) { return a.receive("in" + a.newId(), a.post(a.newId(), a.other(1))); }, history, ""},
        {"alerts of one author: 3 per 600 s", 3, 600s, none,
         [](Area &a, int) { return a.receive("in" + a.newId(), a.post(a.newId(), a.other(1), true)); }, history, ""},
        {"public frames of one link: 24 per 60 s", 24, 60s, none,
         [](Area &a, int i) { return a.receive("in", a.post(a.newId(), a.other(1 + i))); }, history, ""},
        {"flags of one link: 8 per 60 s", 8, 60s, somePosts(1),
         [](Area &a, int i) { return a.receive("in", a.flag(a.newId(), "post-0", a.other(1 + i))); }, flagCount, ""},
        {"flags of one flagger: 4 per 60 s", 4, 60s, somePosts(8),
         [](Area &a, int i) {
             // One flagger, a different post each time and a fresh link, so only the flagger's own
             // rate can refuse.
             return a.receive("in" + a.newId(), a.flag(a.newId(), "post-" + std::to_string(i), a.other(1)));
         },
         flagCount, ""},
        {"control frames of one link: 8 per 60 s", 8, 60s, none,
         [](Area &a, int) { return a.receive("in", a.control("areaInventory", List{a.newId()})); },
         [](Area &a) { return a.controls("in", "areaRequest").size(); }, ""},
    };
    // A fresh `Area` per case, so rates and clock start clean.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Area area;
        c.prepare(area);
        // Baseline taken after `prepare`, so posts received during setup are not counted as
        // accepted attempts.
        const std::size_t before = c.accepted(area);
        int attempt = 0;
        for (; attempt < c.allowed; ++attempt)
            EXPECT_EQ(c.attempt(area, attempt), "");
        EXPECT_EQ(c.accepted(area), before + c.allowed);
        // Two attempts past the limit: both are refused and the accepted count stays the same.
        for (int extra = 0; extra < 2; ++extra)
            EXPECT_EQ(c.attempt(area, attempt++), c.refusal);
        EXPECT_EQ(c.accepted(area), before + c.allowed);
        // The window is measured from the accepted attempts. With 15 s, an attempt after 14 s is
        // still refused, and one after 15 s is accepted as number allowed + 1.
        area.clock.advance(c.window - 1s);
        EXPECT_EQ(c.attempt(area, attempt++), c.refusal);
        area.clock.advance(1s);
        EXPECT_EQ(c.attempt(area, attempt++), "");
        EXPECT_EQ(c.accepted(area), before + c.allowed + 1);
    }
}

// A neighbour's inventory is answered with a request for exactly what this device lacks.
TEST(MeshRouterTest, InventoriesAreAnsweredWithRequestsForWhatIsMissing) {
    // `requests` holds one id list per `areaRequest` frame sent back. An empty list means the
    // inventory drew no request at all.
    struct Case {
        const char *name;
        std::function<Bytes(Area &)> inventory;
        std::vector<std::vector<std::string>> requests;
    };
    auto ids = [](std::initializer_list<const char *> names) {
        List out;
        for (const char *name : names)
            out.emplace_back(name);
        return out;
    };
    // "held" is known because each case first receives that post (see below). A repeated id is
    // requested once, and the order offered is kept.
    const std::vector<Case> cases = {
        {"unknown ids, held and duplicate ones",
         [&](Area &a) {
             return a.control("areaInventory", ids({"held", "new-1", "new-1", "new-2"}));
         },
         {{"new-1", "new-2"}}},
        {"24 ids are served",
         [&](Area &a) {
             List many;
             for (int i = 0; i < 24; ++i)
                 many.emplace_back("id-" + std::to_string(i));
             return a.control("areaInventory", many);
         },
         {{"id-0",  "id-1",  "id-2",  "id-3",  "id-4",  "id-5",  "id-6",  "id-7",
           "id-8",  "id-9",  "id-10", "id-11", "id-12", "id-13", "id-14", "id-15",
           "id-16", "id-17", "id-18", "id-19", "id-20", "id-21", "id-22", "id-23"}}},
        {"25 ids are ignored",
         [&](Area &a) {
             List many;
             for (int i = 0; i < 25; ++i)
                 many.emplace_back("id-" + std::to_string(i));
             return a.control("areaInventory", many);
         },
         {}},
        {"an id of 129 characters is dropped alone",
         [&](Area &a) {
             // Only the 129-character id is dropped; the 128-character id and the rest of the same
             // inventory are still requested.
             return a.control("areaInventory",
                              List{Value("short"), Value(std::string(129, 'x')), Value(std::string(128, 'y'))});
         },
         {{"short", std::string(128, 'y')}}},
        {"relayed inventories are ignored",
         [&](Area &a) { return a.control("areaInventory", ids({"new-1"}), std::nullopt, 1); },
         {}},
        {"a flag map naming an id not offered is ignored",
         [&](Area &a) {
             // A flag map naming an id that is not in `ids` makes the whole inventory ignored,
             // including "flag-1".
             return a.control("areaInventory", ids({"flag-1"}), Map{{"flag-2", "held"}});
         },
         {}},
        {"a flag of a held post is requested at once",
         [&](Area &a) {
             return a.control("areaInventory", ids({"flag-1"}), Map{{"flag-1", "held"}});
         },
         {{"flag-1"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Area area;
        // The held post comes over "other" before link "in" exists, so "in" is not open yet when
        // that post is handled, and its recorded sends hold only the answers to the inventory.
        ASSERT_EQ(area.receive("other", area.post("held", area.other(1))), "");
        EXPECT_EQ(area.receive("in", c.inventory(area)), "");
        EXPECT_EQ(area.controls("in", "areaRequest"), c.requests);
    }
}

// A flag offered for a post this device does not hold yet is asked for once the post is here, and kept
// when it comes; a flag that arrives before its post is not kept, and a later copy still counts.
TEST(MeshRouterTest, FlagsWaitForTheirPost) {
    Area area;
    const MeshIdentity &flagger = area.other(2);
    const Bytes flag = area.flag("flag-1", "later", flagger);
    // The flag names post "later", which this device does not hold yet, so the flag is not kept.
    EXPECT_EQ(area.receive("in", flag), "");
    EXPECT_TRUE(area.router->areaFlags().empty());

    EXPECT_EQ(area.receive("in", area.control("areaInventory", List{Value("flag-1")}, Map{{"flag-1", "later"}})), "");
    // The offered flag's post is still missing, so nothing is requested yet.
    EXPECT_TRUE(area.controls("in", "areaRequest").empty());
    EXPECT_EQ(area.receive("other", area.post("later", area.other(1))), "");
    // Receiving the post triggers a request for the waiting flag, sent to the link that offered
    // it.
    EXPECT_EQ(area.controls("in", "areaRequest"), (std::vector<std::vector<std::string>>{{"flag-1"}}));

    // The same bytes sent again are accepted, because the first copy was not kept, and this time
    // the flag is stored.
    EXPECT_EQ(area.receive("in", flag), "");
    ASSERT_EQ(area.router->areaFlags().size(), 1u);
    const AreaFlag kept = area.router->areaFlags().front();
    EXPECT_EQ(kept.ack, "later");
    EXPECT_EQ(kept.linkId, "in");
    EXPECT_EQ(kept.profile.id(), flagger.id());
    EXPECT_EQ(area.flags.texts.size(), 1u);
}

// A flag is kept only when it matches its post and carries a valid proof.
TEST(MeshRouterTest, FlagChecks) {
    // `change` edits the body before signing and the envelope hops before sending, so each case
    // differs from the valid flag in one respect.
    struct Case {
        const char *name;
        std::function<void(Map &body, Map &envelope)> change;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"valid", [](Map &, Map &) {}, true},
        {"named",
         [](Map &b, Map &) {
             Map p = b.at("profile").asMap();
             p.set("name", "Eve");
             b.set("profile", p);
         },
         false},
        {"other reach than the post", [](Map &b, Map &) { b.set("reach", 7); }, false},
        {"arriving at hops 3 of reach 3", [](Map &, Map &e) { e.set("hops", 3); }, false},
        {"arriving at hops 2 of reach 3", [](Map &, Map &e) { e.set("hops", 2); }, true},
        {"wrong nonce",
         [](Map &b, Map &) {
             // Steps past the valid nonce to the next one that `validWork` rejects, so the case
             // tests a nonce that really fails.
             const std::string flagger = b.at("profile").asMap().at("id").asText();
             std::int64_t nonce = b.at("nonce").asInt() + 1;
             while (AreaFlag::validWork("post", flagger, nonce))
                 ++nonce;
             b.set("nonce", nonce);
         },
         false},
        {"negative nonce", [](Map &b, Map &) { b.set("nonce", -1); }, false},
        {"unknown post", [](Map &b, Map &) { b.set("ack", "unknown"); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Area area;
        ASSERT_EQ(area.receive("other", area.post("post", area.other(1))), "");
        const MeshIdentity &flagger = area.other(2);
        std::int64_t nonce = 0;
        while (!AreaFlag::validWork("post", flagger.id(), nonce))
            ++nonce;
        // Built like `Area::flag`, but by hand so each case can change the body before it is
        // signed.
        Map body{{"version", 4},  {"kind", "areaFlag"}, {"id", "flag"}, {"profile", Area::author(flagger, "ZorimTalk")},
                 {"ack", "post"}, {"nonce", nonce},     {"reach", 3},   {"lifetimeMs", 3'000'000}};
        Map envelope{{"hops", 0}};
        c.change(body, envelope);
        // Signing after the change makes the signature match the altered body, so a rejection
        // comes from the flag checks and not from the signature.
        Map signedEnvelope = MeshWire::sign(encodeJson(body), flagger);
        signedEnvelope.set("hops", envelope.at("hops"));
        signedEnvelope.set("remainingMs", 3'000'000);
        // Receiving never reports an error here; a rejected flag is only missing from `areaFlags`.
        EXPECT_EQ(area.receive("in", MeshWire::encode(signedEnvelope)), "");
        EXPECT_EQ(area.router->areaFlags().size(), c.kept ? 1u : 0u);
    }
}

// A device that joins later receives, from its new neighbour, the posts still within reach and their
// flags; a post held at its full reach is not offered on.
TEST(MeshRouterTest, DeviceJoiningLaterCatchesUpThroughInventories) {
    // Chain 0–1–2 first. Device 3 is connected to device 1 later, after the posts and the flag
    // have spread.
    test::SimulatedMesh mesh(4);
    mesh.connect(0, 1);
    mesh.connect(1, 2);
    mesh.startAll();
    mesh.run(1s);
    const AreaPost wide = publish(mesh, 0, false, AreaReach::surroundings);
    mesh.run(15s);
    // `near` has reach close (one hop), so device 1 holds it at full reach, while `wide` reaches
    // three hops.
    const AreaPost near = publish(mesh, 0, false, AreaReach::close);
    mesh.run(1s);
    test::awaitTask(mesh.router(1).flagPublic(wide.id));
    mesh.run(1s);
    ASSERT_EQ(holders(mesh, wide.id), range(0, 2));
    ASSERT_EQ(mesh.router(2).areaFlags().size(), 1u);

    // Device 3 ends up two hops from author 0. That is within reach for `wide` but not for `near`,
    // and only `wide`'s flag follows its post.
    mesh.connect(1, 3);
    mesh.run(2s);
    EXPECT_EQ(holders(mesh, wide.id), range(0, 3));
    EXPECT_EQ(holders(mesh, near.id), range(0, 1)); // held at its full reach: not offered
    ASSERT_EQ(mesh.router(3).areaFlags().size(), 1u);
    EXPECT_EQ(mesh.router(3).areaFlags().front().ack, wide.id);
    // Exactly one post was delivered to device 3, so `near` was never offered to it.
    EXPECT_EQ(mesh.device(3).areaPosts.size(), 1u);
    for (std::size_t i = 0; i < mesh.size(); ++i)
        EXPECT_TRUE(mesh.device(i).receiveErrors.empty()) << i;
}
