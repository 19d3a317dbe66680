/*
 * Turns a private group record to and from its JSON map, and reads the owner-signed manifest
 * through a decoding cached beside the exact text it came from. `restore` fills fields by key and
 * falls back to defaults for missing or null optional ones, while `toJson` always writes its
 * fields in one fixed order. `trimText` strips leading and trailing white space by decoding UTF-8
 * code points and testing each one against a fixed set of spaces.
 */
#include "groups/private_group.h"

#include <algorithm>

#include "core/value_json.h"

namespace zorim {

PrivateGroup::PrivateGroup(std::string manifestText, std::string signatureText)
    : manifest(std::move(manifestText)), signature(std::move(signatureText)) {}

namespace {

const Value &required(const Map &json, std::string_view key) {
    const Value *value = json.find(key);
    if (value == nullptr) throw FormatError("Invalid group record");
    return *value;
}

// Treats an absent key and a null value alike, so a record written with null fields restores with
// the defaults.
const Value *optional(const Map &json, std::string_view key) {
    const Value *value = json.find(key);
    return value == nullptr || value->isNull() ? nullptr : value;
}

} // namespace

PrivateGroup PrivateGroup::restore(const Map &json) {
    PrivateGroup group(required(json, "manifest").asText(), required(json, "signature").asText());
    // Only the JSON value true counts: a stored "true" text or a number never makes a device take part.
    if (const Value *v = json.find("accepted")) group.accepted = v->ifBool() && *v->ifBool();
    if (const Value *v = json.find("declined")) group.declined = v->ifBool() && *v->ifBool();
    if (const Value *v = optional(json, "nextSequence")) group.nextSequence = v->asInt();
    if (const Value *v = optional(json, "replayWindows")) {
        for (const auto &[author, window] : v->asMap())
            group.replayWindows.set(author, Map(window.asMap()));
    }
    if (const Value *v = optional(json, "invitationNames")) {
        for (const Value &name : v->asList())
            group.invitationNames.push_back(name.asText());
    }
    if (const Value *v = optional(json, "invited")) {
        for (const Value &profile : v->asList())
            group.invited.push_back(PeerProfile::fromJson(profile.asMap()));
    }
    // `addJoined` skips ids already listed, so a stored list with repeats restores without them
    // and keeps each id's first position.
    for (const Value &id : required(json, "joined").asList())
        group.addJoined(id.asText());
    for (const Value &message : required(json, "messages").asList()) {
        group.messages.push_back(std::make_shared<const Map>(message.asMap()));
    }
    return group;
}

Map PrivateGroup::toJson(bool withMessages) const {
    List names(invitationNames.begin(), invitationNames.end());
    List invitedList;
    invitedList.reserve(invited.size());
    for (const auto &profile : invited)
        invitedList.emplace_back(profile.toJson());
    List joinedList(joined.begin(), joined.end());
    Map json;
    json.reserve(10);
    json.append("manifest", manifest);
    json.append("signature", signature);
    json.append("accepted", accepted);
    json.append("declined", declined);
    json.append("nextSequence", nextSequence);
    json.append("replayWindows", replayWindows);
    json.append("invitationNames", std::move(names));
    json.append("invited", std::move(invitedList));
    json.append("joined", std::move(joinedList));
    if (withMessages) {
        List list;
        list.reserve(messages.size());
        for (const auto &message : messages)
            list.emplace_back(*message);
        json.append("messages", std::move(list));
    }
    return json;
}

const Map &PrivateGroup::decoded() const {
    // Comparing the cached text with `manifest` catches direct edits to the public field. Copies
    // of a group share the cache pointer, and replacing it here leaves the other copies' caches
    // untouched.
    if (!_decoded || _decoded->first != manifest) {
        _decoded = std::make_shared<const std::pair<std::string, Map>>(manifest, parseJsonObject(manifest));
    }
    return _decoded->second;
}

std::string PrivateGroup::id() const {
    return decoded().at("id").asText();
}
std::string PrivateGroup::name() const {
    return decoded().at("name").asText();
}
std::string PrivateGroup::owner() const {
    return decoded().at("owner").asText();
}
std::int64_t PrivateGroup::epoch() const {
    return decoded().at("epoch").asInt();
}

std::vector<PeerProfile> PrivateGroup::members() const {
    std::vector<PeerProfile> out;
    const Map &manifestContent = decoded();
    for (const Value &member : manifestContent.at("members").asList())
        out.push_back(PeerProfile::fromJson(member.asMap()));
    return out;
}

std::optional<PeerProfile> PrivateGroup::member(std::string_view id) const {
    const Map &manifestContent = decoded();
    for (const Value &member : manifestContent.at("members").asList()) {
        const Value *memberId = member.asMap().find("id");
        // Entries whose "id" is missing or not text are passed over. The first match wins, so a
        // duplicated id yields its first profile.
        if (memberId && memberId->ifText() && *memberId->ifText() == id) return PeerProfile::fromJson(member.asMap());
    }
    return std::nullopt;
}

bool PrivateGroup::hasMember(std::string_view id) const {
    const Map &manifestContent = decoded();
    for (const Value &member : manifestContent.at("members").asList()) {
        const Value *memberId = member.asMap().find("id");
        if (memberId && memberId->ifText() && *memberId->ifText() == id) return true;
    }
    return false;
}

bool PrivateGroup::hasJoined(std::string_view id) const {
    return std::ranges::find(joined, id) != joined.end();
}

void PrivateGroup::addJoined(const std::string &id) {
    if (!hasJoined(id)) joined.push_back(id);
}

void PrivateGroup::removeJoined(std::string_view id) {
    std::erase_if(joined, [id](const std::string &joinedId) { return joinedId == id; });
}

void PrivateGroup::appendMessage(GroupMessage message) {
    messages.push_back(std::move(message));
    // Each call adds one message and removes at most one. For example, a full list of 500 plus one
    // gives 501, then the oldest goes and the list is back to 500.
    if (messages.size() > kMaxMessages) messages.erase(messages.begin());
}

GroupMessage PrivateGroup::findMessage(std::string_view id) const {
    for (const auto &message : messages) {
        const Value *messageId = message->find("id");
        if (messageId && messageId->ifText() && *messageId->ifText() == id) return message;
    }
    return nullptr;
}

namespace {

// Decodes the code point at `i` (valid UTF-8, as every decoded JSON text is); `length` gets its size.
char32_t codePointAt(std::string_view text, std::size_t i, std::size_t &length) {
    const auto b = static_cast<unsigned char>(text[i]);
    auto next = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
    // The comma expression sets `length` and returns the value in one statement. Bytes below 0x80
    // are one-byte code points.
    if (b < 0x80) return length = 1, b;
    // A lead byte 110xxxxx with one byte after it: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the
    // no-break space.
    if ((b >> 5) == 6 && i + 1 < text.size()) return length = 2, ((b & 0x1F) << 6) | next(1);
    // A lead byte 1110xxxx with two bytes after it: E3 80 80 gives 0x3 << 12 = 0x3000, the
    // ideographic space.
    if ((b >> 4) == 14 && i + 2 < text.size()) return length = 3, ((b & 0x0F) << 12) | (next(1) << 6) | next(2);
    if (i + 3 < text.size()) return length = 4, ((b & 0x07) << 18) | (next(1) << 12) | (next(2) << 6) | next(3);
    // Too few bytes remain for the sequence, so the single byte is returned without reading past
    // the end.
    return length = 1, b;
}

bool isSpace(char32_t c) {
    // Covers tab through carriage return and the ASCII space, plus the Unicode space separators,
    // the line and paragraph separators and the byte order mark.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

} // namespace

std::string_view trimText(std::string_view text) {
    std::size_t start = 0;
    // Skips whole code points from the front until the first one that is not a space. For
    // all-space text, `start` reaches the end and the result is empty.
    while (start < text.size()) {
        std::size_t length = 1;
        if (!isSpace(codePointAt(text, start, length))) break;
        start += length;
    }
    std::size_t end = start;
    // `end` moves to just past each non-space code point, so after the loop it marks the end of
    // the last one. For example, "  ab" followed by a space and E3 80 80 gives start 2, end 4 and
    // the result "ab".
    for (std::size_t i = start; i < text.size();) {
        std::size_t length = 1;
        const bool space = isSpace(codePointAt(text, i, length));
        i += length;
        if (!space) end = i;
    }
    return text.substr(start, end - start);
}

} // namespace zorim
