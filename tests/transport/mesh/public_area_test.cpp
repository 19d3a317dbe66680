/*
 * Checks AreaPost::fromBody, which validates a decoded public post body and keeps the receive and
 * expiry times the caller passes in. It also checks the helpers that map reaches to hop counts and
 * that trim text. validBody builds an accepted post or alert. Each case then changes one field and
 * compares the thrown message with the expected one, where an empty message means the body is
 * accepted. Text limits are probed with two-byte UTF-8 characters to show that bytes are counted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "identity/mesh_identity.h"
#include "mesh/public_area.h"

using namespace zorim;

namespace {

// A fresh author identity is created for each call. A post uses reach 3 and a lifetime of
// 10,800,000 ms (3 h); an alert uses reach 7 and 21,600,000 ms (6 h), which the cases below show
// to be the largest lifetimes accepted.
Map validBody(bool alert = false) {
    auto author = MeshIdentity::create();
    return Map{{"version", 4},
               {"kind", "public"},
               {"id", "post-0001"},
               {"profile", Map{{"id", author->id()}, {"name", "Ada"}, {"identity", author->publicKeys()}}},
               {"text", "Water at the north gate"},
               {"alert", alert},
               {"reach", alert ? 7 : 3},
               {"lifetimeMs", alert ? 21'600'000 : 10'800'000}};
}

// Characters of two UTF-8 bytes each: limits count bytes, not characters.
std::string twoByteText(std::size_t characters) {
    // Each U+00E9 takes two bytes in UTF-8, so 512 characters make 1024 bytes.
    std::string text;
    for (std::size_t i = 0; i < characters; ++i)
        text += "\u00E9";
    return text;
}

// change edits the body in place before fromBody is called.
struct BodyCase {
    const char *name;
    bool alert;
    std::function<void(Map &)> change;
    const char *error; // empty: accepted
};

} // namespace

// Every check of a public body in its order, with the exact message of each refusal.
TEST(AreaPostTest, BodyChecks) {
    // Takes Value arguments so that cases can pass texts or infinity as coordinates.
    auto location = [](Value latitude, Value longitude) {
        return [=](Map &b) { b.set("location", Map{{"latitude", latitude}, {"longitude", longitude}}); };
    };
    // Used to show that a coordinate which is not finite is refused even though no numeric range
    // check names it.
    const double inf = std::numeric_limits<double>::infinity();
    // The byte limit is 2048: 512 two-byte characters plus 1024 ASCII characters make 2048 bytes
    // and are accepted, while 2049 ASCII bytes are refused. Text made only of white space,
    // including U+00A0, is refused. A null location is accepted on a post. A location with a text
    // latitude fails as a missing alert rather than as an invalid location. The bounds -90 and 180
    // are inclusive.
    const std::vector<BodyCase> cases = {
        {"valid post", false, [](Map &) {}, ""},
        {"valid alert", true, [](Map &) {}, ""},
        {"author with a fourth key", false,
         [](Map &b) {
             // The profile map is copied out, changed, and written back into the body.
             Map p = b.at("profile").asMap();
             p.set("age", 30);
             b.set("profile", p);
         },
         "Public author must contain minimal public fields"},
        {"author without a name", false,
         [](Map &b) {
             Map p = b.at("profile").asMap();
             p.erase("name");
             b.set("profile", p);
         },
         "Public author must contain minimal public fields"},
        {"identity with a third key", false,
         [](Map &b) {
             // The identity map is nested two levels deep, so both the keys and the profile are
             // copied and set back.
             Map p = b.at("profile").asMap();
             Map keys = p.at("identity").asMap();
             keys.set("extra", "x");
             p.set("identity", keys);
             b.set("profile", p);
         },
         "Public author must contain minimal public fields"},
        {"profile not a map", false, [](Map &b) { b.set("profile", "Ada"); },
         "Public author must contain minimal public fields"},
        {"text of 2048 bytes", false, [](Map &b) { b.set("text", twoByteText(512) + std::string(1024, 'a')); }, ""},
        {"text of 2049 bytes", false, [](Map &b) { b.set("text", std::string(2049, 'a')); }, "Invalid public post"},
        {"only white space", false, [](Map &b) { b.set("text", " \t\n\u00A0 "); }, "Invalid public post"},
        {"text not a text", false, [](Map &b) { b.set("text", 5); }, "Invalid public post"},
        {"alert not a bool", false, [](Map &b) { b.set("alert", 1); }, "Invalid public post"},
        {"reach 2", false, [](Map &b) { b.set("reach", 2); }, "Invalid public post"},
        {"alert with reach 3", true, [](Map &b) { b.set("reach", 3); }, "Invalid public post"},
        {"post living 3 h", false, [](Map &b) { b.set("lifetimeMs", 10'800'000); }, ""},
        {"post living 3 h and 1 ms", false, [](Map &b) { b.set("lifetimeMs", 10'800'001); }, "Invalid public post"},
        {"alert living 6 h and 1 ms", true, [](Map &b) { b.set("lifetimeMs", 21'600'001); }, "Invalid public post"},
        {"lifetime as text", false, [](Map &b) { b.set("lifetimeMs", "1000"); }, "Unexpected value type"},
        {"post with a location", false, location(10, 10), "Location requires an explicit alert"},
        {"post with a null location", false, [](Map &b) { b.set("location", nullptr); }, ""},
        {"alert with a text latitude", true, location("10", 10), "Location requires an explicit alert"},
        {"alert with location not a map", true, [](Map &b) { b.set("location", 5); },
         "Location requires an explicit alert"},
        {"alert at latitude 91", true, location(91, 0), "Invalid location"},
        {"alert at longitude -180.5", true, location(0, -180.5), "Invalid location"},
        {"alert at an infinite latitude", true, location(inf, 0), "Invalid location"},
        {"alert at latitude -90, longitude 180", true, location(-90, 180), ""},
        {"id not a text", false, [](Map &b) { b.set("id", 7); }, "Unexpected value type"},
    };
    // Times are supplied by the caller: received at 1000 s, expiring 3 h later. Each accepted post
    // must keep both times.
    const TimePoint received = TimePoint(std::chrono::seconds(1000));
    const TimePoint expires = received + std::chrono::hours(3);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly built body with its own new author.
        Map body = validBody(c.alert);
        c.change(body);
        std::string error;
        try {
            const AreaPost post = AreaPost::fromBody(body, received, expires);
            EXPECT_EQ(post.text, body.at("text").asText());
            EXPECT_EQ(post.alert, c.alert);
            // post.reach is stored as a reach value, so it is turned back into hops before
            // comparing it with the raw integer.
            EXPECT_EQ(reachHops(post.reach), body.at("reach").asInt());
            EXPECT_EQ(post.receivedAt, received);
            EXPECT_EQ(post.expiresAt, expires);
        } catch (const std::exception &e) {
            error = e.what();
        }
        // Accepted cases leave error empty and so match their empty expected text.
        EXPECT_EQ(error, c.error);
    }
}

TEST(AreaPostTest, ReachesAndTheirHopCounts) {
    // Only 1, 3 and 7 hops are reaches; counts in between or beyond give no reach.
    EXPECT_EQ(reachHops(AreaReach::close), 1);
    EXPECT_EQ(reachHops(AreaReach::surroundings), 3);
    EXPECT_EQ(reachHops(AreaReach::zone), 7);
    for (std::int64_t hops : {0, 2, 4, 8})
        EXPECT_FALSE(reachOfHops(hops)) << hops;
    // Trimming removes U+3000 as well as ASCII white space at both ends.
    EXPECT_EQ(trimmedText("\u3000 hello \n"), "hello");
}
