/*
 * Gives the default lifecycle hooks: init does nothing, and close marks the object closed and cuts
 * every change listener.
 */
#include "app/app_lifecycle.h"

namespace zorim::app {

QCoro::Task<> AppLifecycle::onInit() {
    co_return;
}

void AppLifecycle::update() {
    if (!_closed) emit changed();
}

QCoro::Task<> AppLifecycle::onClose() {
    closeNotifier();
    co_return;
}

void AppLifecycle::closeNotifier() {
    // A repeated close returns here and does nothing more.
    if (_closed) return;
    _closed = true;
    disconnect(this, &AppLifecycle::changed, nullptr, nullptr);
}

} // namespace zorim::app
