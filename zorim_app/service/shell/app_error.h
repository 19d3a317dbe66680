#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/value.h"

namespace zorim::app {

enum class ErrorSeverity { low, medium, high, critical };

enum class ErrorCategory { network, bluetooth, permission, database, encryption, ui, system, messaging, unknown };

inline constexpr ErrorCategory kAllErrorCategories[] = {
    ErrorCategory::network,  ErrorCategory::bluetooth,  ErrorCategory::permission,
    ErrorCategory::database, ErrorCategory::encryption, ErrorCategory::ui,
    ErrorCategory::system,   ErrorCategory::messaging,  ErrorCategory::unknown};

/// "ErrorSeverity.high", "ErrorCategory.database": the text forms that logs and contexts carry.
std::string toString(ErrorSeverity severity);
std::string toString(ErrorCategory category);

/// The text form of a context map: "{operation: insertMessage, messageId: 42}".
std::string contextText(const Map &context);

/// A reported failure: what failed, how badly, of which kind, with optional stack and context.
struct AppError {
    AppError() = default;
    AppError(std::string message, ErrorSeverity severity, ErrorCategory category,
             std::optional<std::string> stackTrace = std::nullopt, std::optional<Map> context = std::nullopt,
             TimePoint timestamp = systemNow())
        : message(std::move(message)), severity(severity), category(category), stackTrace(std::move(stackTrace)),
          context(std::move(context)), timestamp(timestamp) {}

    std::string message;
    ErrorSeverity severity = ErrorSeverity::medium;
    ErrorCategory category = ErrorCategory::unknown;
    std::optional<std::string> stackTrace;
    std::optional<Map> context;
    TimePoint timestamp = systemNow(); // the creation time

    /// "AppError{message: ..., severity: ErrorSeverity.high, category: ErrorCategory.database,
    /// timestamp: <local time>}".
    std::string toString() const;
};

} // namespace zorim::app
