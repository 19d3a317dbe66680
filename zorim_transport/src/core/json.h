#pragma once

#include <nlohmann/json.hpp>

namespace zorim {

/// JSON whose key order is kept as written: every JSON text of the system whose key order
/// matters (exported identities, profiles, records) goes through this type.
using OrderedJson = nlohmann::ordered_json;

} // namespace zorim
