#pragma once

#include <memory>
#include <string_view>

#include "app/app_lifecycle.h"

namespace zorim::app {

class AppServices;
class LoggingService;
enum class LogLevel;

/// A lifecycle object that also holds the service container; components that log take the
/// container's `LoggingService` on first use.
class AppComponent : public AppLifecycle {
    Q_OBJECT

public:
    explicit AppComponent(AppServices &services) : _services(services) {}

    AppServices &services() const { return _services; }

protected:
    /// The container's logger, or null while none is registered (logging then writes nothing).
    LoggingService *logger();
    void log(LogLevel level, std::string_view message);

private:
    AppServices &_services;
    std::shared_ptr<LoggingService> _logger;
};

} // namespace zorim::app
