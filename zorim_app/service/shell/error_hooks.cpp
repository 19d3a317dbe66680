/*
 * Keeps the two process-wide error hooks in function-local statics and routes reported failures to
 * them. A report goes to the installed hook only when both the shared pointer and the function it
 * holds are set; otherwise the failure is written to the console at critical level.
 */
#include "service/shell/error_hooks.h"

#include <QString>

#include "core/log.h"

namespace zorim::app {

namespace {
// Touched on the event loop thread only, like the toolkit's own hooks.
ToolkitErrorHook &toolkitSlot() {
    static ToolkitErrorHook hook;
    return hook;
}
PlatformErrorHook &platformSlot() {
    static PlatformErrorHook hook;
    return hook;
}
} // namespace

ToolkitErrorHook toolkitErrorHook() {
    return toolkitSlot();
}
void setToolkitErrorHook(ToolkitErrorHook hook) {
    toolkitSlot() = std::move(hook);
}
PlatformErrorHook platformErrorHook() {
    return platformSlot();
}
void setPlatformErrorHook(PlatformErrorHook hook) {
    platformSlot() = std::move(hook);
}

void reportToolkitError(const ToolkitErrorDetails &details) {
    // The hook is copied out of its slot first, so it stays alive through the call even if the
    // call installs another hook.
    if (auto hook = toolkitSlot(); hook && *hook) {
        (*hook)(details);
        return;
    }
    qCCritical(lcApp).noquote() << QString::fromStdString(details.library + ": " + details.exception);
}

bool reportUncaughtError(const std::string &error, const std::string &stack) {
    if (auto hook = platformSlot(); hook && *hook && (*hook)(error, stack)) return true;
    qCCritical(lcApp).noquote() << QStringLiteral("Uncaught error: ") + QString::fromStdString(error);
    return false;
}

} // namespace zorim::app
