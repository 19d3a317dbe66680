/*
 * Formats log entries as ruled boxes and hands them to a sink, which defaults to the Qt console
 * category, choosing debug, info, warning or critical output by level. A disabled service drops
 * every entry before formatting it.
 */
#include "service/shell/logging_service.h"

#include <QString>

#include "core/log.h"

namespace zorim::app {

namespace {
constexpr std::string_view kRule = "────────────────────────────────────────────────────────────";

void writeToConsole(LogLevel level, const std::string &entry) {
    const auto text = QString::fromStdString(entry);
    switch (level) {
    case LogLevel::debug:
        qCDebug(lcApp).noquote() << text;
        break;
    case LogLevel::info:
        qCInfo(lcApp).noquote() << text;
        break;
    case LogLevel::warning:
        qCWarning(lcApp).noquote() << text;
        break;
    case LogLevel::error:
    case LogLevel::fatal:
        qCCritical(lcApp).noquote() << text;
        break;
    }
}
} // namespace

std::string_view logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return "DEBUG";
    case LogLevel::info:
        return "INFO";
    case LogLevel::warning:
        return "WARNING";
    case LogLevel::error:
        return "ERROR";
    case LogLevel::fatal:
        return "FATAL";
    }
    // Reached only for a value outside the enumerators, which is then shown as INFO.
    return "INFO";
}

LoggingService::LoggingService(bool enabled, Sink sink)
    : _enabled(enabled), _sink(sink ? std::move(sink) : Sink(writeToConsole)) {}

void LoggingService::log(LogLevel level, std::string_view message) {
    if (!_enabled) return;
    _sink(level, boxed(level, message));
}

std::string LoggingService::boxed(LogLevel level, std::string_view message) {
    std::string out;
    // Reserves room for the message plus the three rules and the short separators; this is an
    // estimate, and the string may still grow past it.
    out.reserve(message.size() + 3 * kRule.size() + 32);
    out.append("┌").append(kRule).append("\n│ ").append(logLevelName(level)).append("\n├").append(kRule);
    std::size_t start = 0;
    // Each newline starts a new "│ " line: "a\nb" gives the lines "│ a" and "│ b", and a trailing
    // newline yields an empty last line.
    while (true) {
        const auto end = message.find('\n', start);
        out.append("\n│ ").append(message.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    out.append("\n└").append(kRule);
    return out;
}

} // namespace zorim::app
