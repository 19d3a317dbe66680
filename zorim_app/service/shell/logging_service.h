#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/logger.h"

namespace zorim::app {

/// The name of a level as the log shows it ("DEBUG", "INFO", ...).
std::string_view logLevelName(LogLevel level);

/// Holds the one logger of the services and controllers. It writes boxed console entries, and only
/// in development builds: release builds write nothing.
class LoggingService final : public Logger {
public:
    using Sink = std::function<void(LogLevel, const std::string &)>;

#ifdef NDEBUG
    static constexpr bool kDevelopmentBuild = false;
#else
    static constexpr bool kDevelopmentBuild = true;
#endif

    /// `sink` receives each boxed entry; by default it is the console (the "zorim.app" category).
    explicit LoggingService(bool enabled = kDevelopmentBuild, Sink sink = {});

    void log(LogLevel level, std::string_view message) override;

    bool enabled() const {
        return _enabled;
    }

    /// One entry in the boxed console format: a ruled box around the level and the message lines.
    static std::string boxed(LogLevel level, std::string_view message);

private:
    bool _enabled;
    Sink _sink;
};

} // namespace zorim::app
