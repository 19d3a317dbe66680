#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/value.h"

namespace zorim {

// Conversions between the dynamic maps of the wire and JSON texts. JSON has no byte type: bytes are
// written as a list of integers, the way a JSON encoder writes any byte list.

/// The JSON form of a value (ordered objects, key order kept).
OrderedJson toOrderedJson(const Value &value);
OrderedJson toOrderedJson(const Map &map);

/// The value of a JSON document; integers stay integers, other numbers become doubles.
Value fromOrderedJson(const OrderedJson &json);

/// Compact JSON text: no whitespace, entries in the map's order, standard escaping. Deterministic, so
/// two encodings of the same map compare equal as texts.
std::string encodeJson(const Value &value);
std::string encodeJson(const Map &map);

/// Parses a JSON text; malformed text is the format error "Invalid JSON".
OrderedJson parseJson(std::string_view text);

/// Parses a JSON text that must hold an object; else the format error `notObjectMessage`.
Map parseJsonObject(std::string_view text, const char *notObjectMessage = "Invalid JSON");

} // namespace zorim
