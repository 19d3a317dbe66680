#pragma once

#include <memory>
#include <string_view>

#include "app/app_lifecycle.h"
#include "app/logger.h"

namespace zorim::app {

class AppServices;

/// A lifecycle object that also holds the service container; components that log take the
/// container's logger (the registered `Logger`, which the logging service is) on first use.
class AppComponent : public AppLifecycle {
    Q_OBJECT

public:
    explicit AppComponent(AppServices &services) : _services(services) {}

    AppServices &services() const { return _services; }

protected:
    /// The container's logger, or null while none is registered (logging then writes nothing).
    Logger *logger();
    void log(LogLevel level, std::string_view message);

private:
    AppServices &_services;
    std::shared_ptr<Logger> _logger;
};

} // namespace zorim::app
