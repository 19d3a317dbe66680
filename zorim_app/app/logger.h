#pragma once

#include <string_view>

namespace zorim::app {

enum class LogLevel { debug, info, warning, error, fatal };

/// The one logger of the services and controllers, as the container hands it to components. The
/// shell's logging service implements it; the container and its components know only this.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void log(LogLevel level, std::string_view message) = 0;

    void debug(std::string_view message) { log(LogLevel::debug, message); }
    void info(std::string_view message) { log(LogLevel::info, message); }
    void warning(std::string_view message) { log(LogLevel::warning, message); }
    void error(std::string_view message) { log(LogLevel::error, message); }
    /// The most severe level; it only writes, it never ends the process.
    void fatal(std::string_view message) { log(LogLevel::fatal, message); }
};

} // namespace zorim::app
