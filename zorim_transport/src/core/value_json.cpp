/*
 * Converts Values to and from JSON. encodeJson writes compact text directly, escaping strings
 * itself and keeping map order. toOrderedJson and fromOrderedJson map between Value and nlohmann
 * ordered_json trees. parseJson and parseJsonObject read text into those trees using the parser's
 * non-throwing mode. Bytes leave as arrays of numbers, and such arrays read back as a List of
 * integers, not as Bytes; only JSON binary values become Bytes.
 */
#include "core/value_json.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace zorim {
namespace {

// Only control characters below 0x20, the quote and the backslash are escaped; bytes of 0x80 and
// above pass unchanged, so UTF-8 text stays as written.
bool needsEscape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

void appendEscaped(std::string &out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back('"');
    // Text that needs no escape is copied in runs: each escape first flushes the characters from
    // run up to i.
    std::size_t run = 0; // start of the pending run of characters that need no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (!needsEscape(u)) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (u) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out.push_back(digits[u >> 4]);
            out.push_back(digits[u & 15]);
        }
    }
    // Flushes the final run, which is the whole text when nothing needed escaping.
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void appendDouble(std::string &out, double d) {
    // JSON has no NaN or infinity; the codec never produces them, a caller's map might.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buffer[32];
    // Without a format, to_chars gives the shortest text that reads back to the same double; 2.0
    // prints "2" and gets ".0" below, while 0.5 and 1e+300 stay as printed.
    const auto result = std::to_chars(std::begin(buffer), std::end(buffer), d);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out += text;
    // Keep a double recognisable as one when it is read back.
    if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

// Declared ahead because appendMap and appendValue call each other for nested maps and lists.
void appendValue(std::string &out, const Value &value);

void appendMap(std::string &out, const Map &map) {
    out.push_back('{');
    bool first = true;
    // Keys are written in stored order, including any duplicates added by append.
    for (const auto &[key, item] : map) {
        if (!first) out.push_back(',');
        first = false;
        appendEscaped(out, key);
        out.push_back(':');
        appendValue(out, item);
    }
    out.push_back('}');
}

void appendValue(std::string &out, const Value &value) {
    std::visit(
        [&](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // 24 characters fit the longest int64, the 20 characters of its minimum with the
                // sign.
                char buffer[24];
                const auto result = std::to_chars(std::begin(buffer), std::end(buffer), v);
                out.append(buffer, result.ptr);
            } else if constexpr (std::is_same_v<T, double>) {
                appendDouble(out, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                appendEscaped(out, v);
            } else if constexpr (std::is_same_v<T, Bytes>) {
                // Bytes become a JSON array of decimal numbers, so the bytes 1 and 255 are written
                // as "[1,255]".
                out.push_back('[');
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i) out.push_back(',');
                    char buffer[4];
                    const auto result = std::to_chars(std::begin(buffer), std::end(buffer), v[i]);
                    out.append(buffer, result.ptr);
                }
                out.push_back(']');
            } else if constexpr (std::is_same_v<T, List>) {
                out.push_back('[');
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i) out.push_back(',');
                    appendValue(out, v[i]);
                }
                out.push_back(']');
            } else {
                appendMap(out, v);
            }
        },
        value.storage());
}

} // namespace

// Scalars go through the library's constructors; bytes become arrays of ints, and lists and maps
// are converted recursively.
OrderedJson toOrderedJson(const Value &value) {
    return std::visit(
        [](const auto &v) -> OrderedJson {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, Bytes>) {
                OrderedJson list = OrderedJson::array();
                for (auto b : v)
                    list.push_back(static_cast<int>(b));
                return list;
            } else if constexpr (std::is_same_v<T, List>) {
                OrderedJson list = OrderedJson::array();
                for (const auto &item : v)
                    list.push_back(toOrderedJson(item));
                return list;
            } else if constexpr (std::is_same_v<T, Map>) {
                return toOrderedJson(v);
            } else {
                return OrderedJson(v);
            }
        },
        value.storage());
}

OrderedJson toOrderedJson(const Map &map) {
    OrderedJson object = OrderedJson::object();
    // The ordered object's operator[] finds an existing key, so a duplicate key overwrites the
    // earlier value at the earlier key's position.
    for (const auto &[key, item] : map)
        object[key] = toOrderedJson(item);
    return object;
}

Value fromOrderedJson(const OrderedJson &json) {
    switch (json.type()) {
    case OrderedJson::value_t::null:
        return nullptr;
    case OrderedJson::value_t::boolean:
        return json.get<bool>();
    case OrderedJson::value_t::number_integer:
        return json.get<std::int64_t>();
    // Unsigned numbers up to the int64 maximum stay integers; larger ones become doubles and lose
    // low digits, e.g. 18446744073709551615 becomes 1.8446744073709552e19.
    case OrderedJson::value_t::number_unsigned: {
        const auto n = json.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(n);
        }
        return static_cast<double>(n);
    }
    case OrderedJson::value_t::number_float:
        return json.get<double>();
    case OrderedJson::value_t::string:
        return json.get_ref<const std::string &>();
    case OrderedJson::value_t::array: {
        List list;
        list.reserve(json.size());
        for (const auto &item : json)
            list.push_back(fromOrderedJson(item));
        return list;
    }
    case OrderedJson::value_t::object: {
        Map map;
        map.reserve(json.size());
        // append skips the lookup because a parsed ordered_json object already holds each key
        // once.
        for (const auto &[key, item] : json.items())
            map.append(key, fromOrderedJson(item));
        return map;
    }
    case OrderedJson::value_t::binary: {
        const auto &binary = json.get_binary();
        return Bytes(binary.begin(), binary.end());
    }
    // discarded only comes from a failed non-throwing parse; it falls through to the format error.
    case OrderedJson::value_t::discarded:
        break;
    }
    throw FormatError("Invalid JSON");
}

// Compact output with no whitespace; a map keeps its entry order.
std::string encodeJson(const Value &value) {
    std::string out;
    appendValue(out, value);
    return out;
}

// Writes a map as an object directly, without first wrapping it in a Value.
std::string encodeJson(const Map &map) {
    std::string out;
    appendMap(out, map);
    return out;
}

OrderedJson parseJson(std::string_view text) {
    // With exceptions off, a syntax error yields a discarded value instead of a parser exception,
    // so callers only meet FormatError.
    OrderedJson json = OrderedJson::parse(text, nullptr, false);
    if (json.is_discarded()) throw FormatError("Invalid JSON");
    return json;
}

// The caller names the error for valid JSON that is not an object, such as an array or a number.
Map parseJsonObject(std::string_view text, const char *notObjectMessage) {
    const OrderedJson json = parseJson(text);
    if (!json.is_object()) throw FormatError(notObjectMessage);
    // An object always converts to a Map, so asMap does not throw here; the move takes the map out
    // of the temporary Value without a copy.
    return std::move(fromOrderedJson(json).asMap());
}

} // namespace zorim
