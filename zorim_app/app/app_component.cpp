#include "app/app_component.h"

#include "app/app_services.h"
#include "service/shell/logging_service.h"

namespace zorim::app {

LoggingService *AppComponent::logger() {
    if (!_logger && _services.contains<LoggingService>()) _logger = _services.read<LoggingService>();
    return _logger.get();
}

void AppComponent::log(LogLevel level, std::string_view message) {
    if (auto *l = logger()) l->log(level, message);
}

} // namespace zorim::app
