#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zorim::app {

/// A failure that the interface toolkit reports (a QML error, a failed view).
struct ToolkitErrorDetails {
    std::string exception;
    std::string stack;
    std::string library;
    std::optional<std::string> context;
};

/// The process-wide error hooks, like the toolkit's and the platform's own: whoever reports a toolkit
/// failure or an uncaught asynchronous failure calls the installed hook. Hooks are shared pointers
/// so that an owner can tell whether the installed hook is still its own.
using ToolkitErrorHook = std::shared_ptr<const std::function<void(const ToolkitErrorDetails &)>>;
/// Answers whether the failure counts as handled.
using PlatformErrorHook =
    std::shared_ptr<const std::function<bool(const std::string &error, const std::string &stack)>>;

ToolkitErrorHook toolkitErrorHook();
void setToolkitErrorHook(ToolkitErrorHook hook);
PlatformErrorHook platformErrorHook();
void setPlatformErrorHook(PlatformErrorHook hook);

/// Hands a toolkit failure to the installed hook, or to the console without one.
void reportToolkitError(const ToolkitErrorDetails &details);
/// Hands an uncaught failure to the installed hook; false when none handled it (it is then logged).
bool reportUncaughtError(const std::string &error, const std::string &stack);

} // namespace zorim::app
