/*
 * Looks up the container's logger lazily and logs through it, dropping messages while none is
 * registered.
 */
#include "app/app_component.h"

#include "app/app_services.h"

namespace zorim::app {

Logger *AppComponent::logger() {
    if (!_logger) _logger = _services.logger();
    return _logger.get();
}

void AppComponent::log(LogLevel level, std::string_view message) {
    if (auto *l = logger()) l->log(level, message);
}

} // namespace zorim::app
