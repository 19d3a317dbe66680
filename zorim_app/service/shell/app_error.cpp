/*
 * Builds the text forms of error severities, categories, context maps and `AppError` records. The
 * name switches cover every enumerator, with a fallback return after each for values outside the
 * enum. `appendValue` and `appendMap` call each other, so nested maps and lists print inline, with
 * texts unquoted and every other kind of value printed through `debugString`.
 */
#include "service/shell/app_error.h"

#include "core/iso_time.h"

namespace zorim::app {

namespace {
std::string_view severityName(ErrorSeverity severity) {
    switch (severity) {
    case ErrorSeverity::low:
        return "low";
    case ErrorSeverity::medium:
        return "medium";
    case ErrorSeverity::high:
        return "high";
    case ErrorSeverity::critical:
        return "critical";
    }
    // Reached only by a value outside the enumerators, for example an integer cast to
    // `ErrorSeverity`, which prints as "medium".
    return "medium";
}

std::string_view categoryName(ErrorCategory category) {
    switch (category) {
    case ErrorCategory::network:
        return "network";
    case ErrorCategory::bluetooth:
        return "bluetooth";
    case ErrorCategory::permission:
        return "permission";
    case ErrorCategory::database:
        return "database";
    case ErrorCategory::encryption:
        return "encryption";
    case ErrorCategory::ui:
        return "ui";
    case ErrorCategory::system:
        return "system";
    case ErrorCategory::messaging:
        return "messaging";
    case ErrorCategory::unknown:
        return "unknown";
    }
    return "unknown";
}

// Declared ahead because `appendMap` and `appendValue` call each other.
void appendValue(std::string &out, const Value &value);

void appendMap(std::string &out, const Map &map) {
    out += '{';
    bool first = true;
    for (const auto &[key, value] : map) {
        // The separator goes before every entry but the first: two entries print as "{a: x, b:
        // y}", and an empty map prints as "{}".
        if (!first) out += ", ";
        first = false;
        // Keys are printed unquoted, like texts.
        out += key;
        out += ": ";
        appendValue(out, value);
    }
    out += '}';
}

void appendValue(std::string &out, const Value &value) {
    if (const auto *text = value.ifText()) {
        out += *text; // texts unquoted, as a plain map print shows them
    } else if (const auto *map = value.ifMap()) {
        appendMap(out, *map);
    } else if (const auto *list = value.ifList()) {
        out += '[';
        for (std::size_t i = 0; i < list->size(); ++i) {
            if (i > 0) out += ", ";
            appendValue(out, (*list)[i]);
        }
        out += ']';
    } else {
        out += debugString(value);
    }
}
} // namespace

std::string toString(ErrorSeverity severity) {
    return "ErrorSeverity." + std::string(severityName(severity));
}
std::string toString(ErrorCategory category) {
    return "ErrorCategory." + std::string(categoryName(category));
}

std::string contextText(const Map &context) {
    std::string out;
    appendMap(out, context);
    return out;
}

std::string AppError::toString() const {
    // The stack trace and the context are left out; the timestamp is printed in local time.
    return "AppError{message: " + message + ", severity: " + app::toString(severity) +
           ", category: " + app::toString(category) + ", timestamp: " + formatIsoLocal(timestamp) + "}";
}

} // namespace zorim::app
