/*
 * Reads and writes the profile map that peers exchange. `fromJson` requires "id" and "name"
 * through `boundedText`, which throws on a missing, empty or over-long text. The other fields fall
 * back to their defaults when absent or of the wrong kind. `toJson` writes all seven keys back in
 * a fixed order. Text limits are counted in UTF-16 units by `utf16Length`, which works on the
 * UTF-8 bytes directly and never decodes them.
 */
#include "identity/peer_profile.h"

namespace zorim {

// Skips continuation bytes and adds 1 for each lead byte, or 2 for a lead byte of 0xF0 or above. A
// two-byte character therefore counts 1 and a four-byte one counts 2. The bytes are not validated,
// so malformed UTF-8 is counted by its lead bytes in the same way.
std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) == 0x80) continue; // continuation byte
        units += byte >= 0xF0 ? 2 : 1;       // four-byte sequences lie outside the basic plane: a surrogate pair
    }
    return units;
}

PeerProfile::PeerProfile(std::string id, std::string name, std::int64_t age, std::string gender,
                         std::optional<Map> identity, std::vector<std::string> recognition, bool visible)
    : _id(std::move(id)), _name(std::move(name)), _age(age), _gender(std::move(gender)), _identity(std::move(identity)),
      _recognition(std::move(recognition)), _visible(visible) {}

namespace {

// The result is a reference into `map`, which the callers copy at once. A missing key, a value
// that is not text and an empty text all raise the same error as an over-long one.
const std::string &boundedText(const Map &map, std::string_view key, std::size_t maxLength) {
    const Value *value = map.find(key);
    const std::string *text = value != nullptr ? value->ifText() : nullptr;
    if (text == nullptr || text->empty() || utf16Length(*text) > maxLength) throw FormatError("Invalid peer profile");
    return *text;
}

} // namespace

PeerProfile PeerProfile::fromJson(const Map &map) {
    std::string id = boundedText(map, "id", kMaxIdLength);
    std::string name = boundedText(map, "name", kMaxNameLength);

    std::int64_t age = 0;
    // Any non-integer "age" (a float, a text, null) silently leaves 0.
    if (const Value *value = map.find("age"); value != nullptr && value->isInt()) age = value->asInt();

    std::string gender = "unspecified";
    if (const Value *value = map.find("gender"); value != nullptr && value->isText()) gender = value->asText();

    bool visible = true;
    if (const Value *value = map.find("visible"); value != nullptr && value->isBool()) visible = value->asBool();

    std::vector<std::string> recognition;
    // Only absence or null means "no tags"; any other non-list value makes `asList` throw.
    if (const Value *value = map.find("recognition"); value != nullptr && !value->isNull()) {
        for (const Value &item : value->asList()) {
            const std::string *tag = item.ifText();
            // Tags of the wrong length, and items that are not text, are skipped rather than
            // rejected; duplicates are kept.
            if (tag == nullptr || utf16Length(*tag) != kRecognitionTagLength) continue;
            recognition.push_back(*tag);
            // Stops once 256 tags are kept, so later valid items are ignored.
            if (recognition.size() == kMaxRecognitionTags) break;
        }
    }

    std::optional<Map> identity;
    // A null "identity" is treated like a missing one; any other non-map value makes `asMap`
    // throw.
    if (const Value *value = map.find("identity"); value != nullptr && !value->isNull()) identity = value->asMap();

    return PeerProfile(std::move(id), std::move(name), age, std::move(gender), std::move(identity),
                       std::move(recognition), visible);
}

Map PeerProfile::toJson() const {
    List recognition(_recognition.begin(), _recognition.end());
    Map map;
    map.reserve(7);
    map.append("id", _id);
    map.append("name", _name);
    map.append("age", _age);
    map.append("gender", _gender);
    // An absent identity is written as a null value, so the "identity" key is always present.
    map.append("identity", _identity ? Value(*_identity) : Value());
    map.append("recognition", std::move(recognition));
    map.append("visible", _visible);
    return map;
}

} // namespace zorim
