#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/value.h"

namespace zorim {

/// What one device tells others about a person and a device: id, display name, age, gender, public
/// keys, recognition tags and whether name, age and gender are shown publicly. An immutable value.
class PeerProfile {
public:
    static constexpr std::size_t kMaxIdLength = 128;
    static constexpr std::size_t kMaxNameLength = 80;
    static constexpr std::size_t kRecognitionTagLength = 24;
    static constexpr std::size_t kMaxRecognitionTags = 256;

    PeerProfile(std::string id, std::string name, std::int64_t age = 0, std::string gender = "unspecified",
                std::optional<Map> identity = std::nullopt, std::vector<std::string> recognition = {},
                bool visible = true);

    /// Reads a decoded JSON or canonical map leniently: "id" (1 to 128 UTF-16 units) and "name" (1 to 80)
    /// must be texts, else the format error "Invalid peer profile"; a wrong "age", "gender" or "visible"
    /// falls back to its default; "recognition" keeps its first 256 texts of 24 units; a "recognition"
    /// that is not a list or an "identity" that is not a map is the format error "Unexpected value type".
    static PeerProfile fromJson(const Map &map);
    /// {"id", "name", "age", "gender", "identity" (map or null), "recognition", "visible"}, in this order.
    Map toJson() const;

    const std::string &id() const { return _id; }
    const std::string &name() const { return _name; }
    std::int64_t age() const { return _age; }
    const std::string &gender() const { return _gender; }
    /// The public keys map ({"signing", "recipient"}), when the peer told its keys.
    const std::optional<Map> &identity() const { return _identity; }
    const std::vector<std::string> &recognition() const { return _recognition; }
    bool visible() const { return _visible; }

    friend bool operator==(const PeerProfile &, const PeerProfile &) = default;

private:
    std::string _id;
    std::string _name;
    std::int64_t _age;
    std::string _gender;
    std::optional<Map> _identity;
    std::vector<std::string> _recognition;
    bool _visible;
};

/// Length of a UTF-8 text in UTF-16 code units, the unit in which peers count text limits.
std::size_t utf16Length(std::string_view utf8);

} // namespace zorim
