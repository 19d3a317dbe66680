/*
 * Moves the application between awake and asleep. Waking composes the service container when none
 * exists, mounts the interface once if asked, and awaits an optional after-wake hook. Sleeping
 * unmounts and resets the container. Both public calls hand their work to `_chain` and await the
 * step it returns. A runtime built with the interface attached never sleeps, so its container
 * stays alive.
 */
#include "app/startup/application_runtime.h"

#include "app/app_services.h"

namespace zorim::app {

ApplicationRuntime::ApplicationRuntime(Callbacks callbacks, bool uiAttached)
    : _callbacks(std::move(callbacks)), _uiAttached(uiAttached) {}

ApplicationRuntime::~ApplicationRuntime() = default;

QCoro::Task<> ApplicationRuntime::initialize() {
    co_await wake(_uiAttached);
}

QCoro::Task<> ApplicationRuntime::wake(bool showUi) {
    auto step = _chain.run<void>([this, showUi]() { return _wake(showUi); });
    co_await std::move(step);
}

QCoro::Task<> ApplicationRuntime::sleep() {
    auto step = _chain.run<void>([this]() { return _sleep(); });
    co_await std::move(step);
}

QCoro::Task<> ApplicationRuntime::_wake(bool showUi) {
    // The failure is stored and then handled after the try block: it is reported to `onError` and
    // rethrown, so the caller still sees it.
    std::exception_ptr failure;
    try {
        if (!_container) {
            auto compose = _callbacks.compose;
            _container = co_await compose();
        }
        // For example, `initialize` with `uiAttached` true mounts, while a later `wake(false)`
        // after a sleep composes again without mounting.
        if (showUi && !_mounted) {
            _mounted = true;
            _callbacks.mount(_container);
        }
        if (_callbacks.afterWake) {
            auto afterWake = _callbacks.afterWake;
            auto step = afterWake(_container);
            co_await std::move(step);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (_callbacks.onError) _callbacks.onError(failure);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> ApplicationRuntime::_sleep() {
    // With the interface attached, or nothing composed yet, sleeping does nothing.
    if (_uiAttached || !_container) co_return;
    // The transport's shutdown joins here when the transport service exists.
    if (_mounted) {
        if (_callbacks.unmount) _callbacks.unmount();
        _mounted = false;
    }
    // The member is emptied before the reset is awaited, so a later wake composes a fresh
    // container instead of reusing the one being torn down.
    auto container = std::move(_container);
    _container.reset();
    co_await container->reset();
}

} // namespace zorim::app
