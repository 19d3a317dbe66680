#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "identity/peer_profile.h"

namespace zorim {

/// One group message map ("id", "author", "text", "status", ...). Shared between the copies of a group
/// record and never changed in place: an edit puts a new map in its place.
using GroupMessage = std::shared_ptr<const Map>;

/// This device's record of one private group: the owner-signed manifest kept as its exact text, this
/// device's standing in the group, the replay windows of the authors and the group's messages.
///
/// A plain mutable value; it checks nothing. The manifest is decoded again by every accessor.
class PrivateGroup {
public:
    static constexpr std::size_t kMaxManifestBytes = 8192;
    static constexpr std::size_t kMaxIdLength = 64;
    static constexpr std::size_t kMaxNameLength = 80;
    static constexpr std::size_t kMaxMembers = 16;
    static constexpr std::size_t kMaxInvitees = kMaxMembers - 1;
    static constexpr std::size_t kMaxMessages = 500;
    static constexpr std::size_t kMaxTextBytes = 2048;

    PrivateGroup(std::string manifest, std::string signature);

    /// Rebuilds a record from its JSON form; "Invalid group record" for a missing "manifest", "signature",
    /// "joined" or "messages", "Unexpected value type" for a value of another type. Verifies nothing.
    static PrivateGroup restore(const Map &json);
    /// The JSON form: "manifest", "signature", "accepted", "declined", "nextSequence", "replayWindows",
    /// "invitationNames", "invited", "joined" and, unless left out, "messages".
    Map toJson(bool withMessages = true) const;

    /// The manifest decoded; "Invalid JSON" when it is not a JSON object.
    Map content() const { return decoded(); }
    std::string id() const;
    std::string name() const;
    std::string owner() const;
    std::int64_t epoch() const;
    /// The manifest members in manifest order.
    std::vector<PeerProfile> members() const;
    /// The first member with this id.
    std::optional<PeerProfile> member(std::string_view id) const;
    bool hasMember(std::string_view id) const;

    bool hasJoined(std::string_view id) const;
    void addJoined(const std::string &id);
    void removeJoined(std::string_view id);
    /// Appends a message, dropping the oldest beyond the 500 kept.
    void appendMessage(GroupMessage message);
    /// The stored message with this "id", or null.
    GroupMessage findMessage(std::string_view id) const;

    std::string manifest;
    std::string signature;
    /// On the owner's device: contacts invited at creation whose answer has not arrived yet.
    std::vector<PeerProfile> invited;
    /// On an invited device: the names listed in the invitation.
    std::vector<std::string> invitationNames;
    bool accepted = false;
    bool declined = false;
    /// Sequence of this device's last post in the group.
    std::int64_t nextSequence = 0;
    /// Author id to {"maximum", "bits"}.
    Map replayWindows;
    /// Member ids counted as joined, in insertion order.
    std::vector<std::string> joined;
    /// Oldest first, at most 500.
    std::vector<GroupMessage> messages;

private:
    /// The manifest decoded. The decoding is kept together with the text it came from and used only while
    /// `manifest` still holds that very text, so an edited manifest is always decoded afresh.
    const Map &decoded() const;

    mutable std::shared_ptr<const std::pair<std::string, Map>> _decoded;
};

/// The text without the leading and trailing white space that peers trim (ASCII and Unicode spaces).
std::string_view trimText(std::string_view text);

} // namespace zorim
