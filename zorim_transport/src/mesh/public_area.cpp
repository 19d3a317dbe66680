/*
 * Converts between post reach and hop counts, and trims text through QString. `fromBody` checks a
 * public body and throws a `FormatError` at the first failed rule. The author must have exactly
 * the minimal fields. The text must be non-empty after trimming and within the byte limit. "alert"
 * must be a bool and "reach" 1, 3 or 7 hops, with alerts only at zone reach. The lifetime must be
 * within its limit, and a location may appear only on an alert and within range. A body that
 * passes becomes an `AreaPost`.
 */
#include "mesh/public_area.h"

#include <QString>
#include <cmath>

#include "core/errors.h"
#include "mesh/mesh_limits.h"

namespace zorim {

// Zone, and any value outside the enum, falls through to 7 hops.
std::int64_t reachHops(AreaReach reach) {
    switch (reach) {
    case AreaReach::close:
        return 1;
    case AreaReach::surroundings:
        return 3;
    case AreaReach::zone:
        break;
    }
    return 7;
}

// Exact inverse of `reachHops`: a count such as 2 or 5 gives nothing.
std::optional<AreaReach> reachOfHops(std::int64_t hops) {
    if (hops == 1) return AreaReach::close;
    if (hops == 3) return AreaReach::surroundings;
    if (hops == 7) return AreaReach::zone;
    return std::nullopt;
}

std::string trimmedText(const std::string &text) {
    return QString::fromStdString(text).trimmed().toStdString();
}

namespace {

// Exactly the listed keys, nothing more.
bool hasExactly(const Value *value, std::initializer_list<std::string_view> keys) {
    // A null value or a non-map gives false. The size check plus one `contains` per key demands
    // the exact key set: {"id","name","identity","extra"} has four entries and fails.
    const Map *map = value ? value->ifMap() : nullptr;
    if (!map || map->size() != keys.size()) return false;
    for (auto key : keys) {
        if (!map->contains(key)) return false;
    }
    return true;
}

void checkLocation(const Value &location, bool alert) {
    const Map *map = location.ifMap();
    const Value *latitude = map ? map->find("latitude") : nullptr;
    const Value *longitude = map ? map->find("longitude") : nullptr;
    // A location on a post that is not an alert fails with this message even when its coordinates
    // are valid. Missing or non-numeric coordinates give the same message.
    if (!alert || !latitude || !longitude || !latitude->isNumber() || !longitude->isNumber()) {
        throw FormatError("Location requires an explicit alert");
    }
    const double lat = latitude->asNumber();
    const double lon = longitude->asNumber();
    // NaN and infinities are refused, and the bounds are inclusive: latitude 91 fails, longitude
    // -180 passes.
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90 || std::fabs(lon) > 180) {
        throw FormatError("Invalid location");
    }
}

} // namespace

AreaPost AreaPost::fromBody(const Map &body, TimePoint receivedAt, TimePoint expiresAt) {
    const Value *profile = body.find("profile");
    // `profile->asMap()` runs only after the first check proved `profile` is a non-null map.
    if (!hasExactly(profile, {"id", "name", "identity"}) ||
        !hasExactly(profile->asMap().find("identity"), {"signing", "recipient"})) {
        throw FormatError("Public author must contain minimal public fields");
    }

    const Value *text = body.find("text");
    const Value *alert = body.find("alert");
    const Value *reach = body.find("reach");
    // The byte limit applies to the raw text before trimming; a text of only white space fails.
    const bool textValid = text && text->isText() && text->asText().size() <= mesh::kMaxPublicTextBytes &&
                           !trimmedText(text->asText()).empty();
    const std::optional<AreaReach> parsedReach =
        reach && reach->isInt() ? reachOfHops(reach->asInt()) : std::optional<AreaReach>();
    if (!textValid || !alert || !alert->isBool() || !parsedReach) throw FormatError("Invalid public post");
    const AreaReach reachValue = parsedReach.value();
    const bool isAlert = alert->asBool();
    // An alert must have zone reach: an alert with reach 3 throws.
    if (isAlert && reachValue != AreaReach::zone) throw FormatError("Invalid public post");

    // Only an upper bound is checked here, and it depends on the kind: alerts use
    // `kAlertLifetimeMs`, other posts `kPostLifetimeMs`.
    const std::int64_t lifetimeMs = body.at("lifetimeMs").asInt();
    if (lifetimeMs > (isAlert ? mesh::kAlertLifetimeMs : mesh::kPostLifetimeMs)) {
        throw FormatError("Invalid public post");
    }

    // A null location counts as absent.
    if (const Value *location = body.find("location"); location && !location->isNull()) {
        checkLocation(*location, isAlert);
    }

    // The location is checked but not kept in the post.
    std::string id = body.at("id").asText();
    return AreaPost{
        std::move(id), PeerProfile::fromJson(profile->asMap()), text->asText(), isAlert, reachValue, receivedAt,
        expiresAt};
}

} // namespace zorim
