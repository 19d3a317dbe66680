#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "core/async.h"

namespace zorim::app {

class AppServices;

/// Owns the service container across wakes and sleeps: a wake composes the services when none
/// exist and mounts the interface when none is mounted; a sleep (never on the desktop) resets
/// them. Wake and sleep steps run one at a time in call order; a failed step does not stop later
/// ones.
class ApplicationRuntime {
public:
    using Container = std::shared_ptr<AppServices>;

    struct Callbacks {
        /// Builds and answers a fully initialised container.
        std::function<QCoro::Task<Container>()> compose;
        std::function<void(Container)> mount;
        std::function<void()> unmount;
        /// The last step of every wake.
        std::function<QCoro::Task<>(Container)> afterWake;
        std::function<void(std::exception_ptr)> onError;
    };

    /// `uiAttached`: whether an interface is attached (always on the desktop).
    explicit ApplicationRuntime(Callbacks callbacks, bool uiAttached = true);
    ~ApplicationRuntime();

    /// The first wake, with the interface when one is attached.
    QCoro::Task<> initialize();
    /// Queues a wake; answers its completion, failure included.
    QCoro::Task<> wake(bool showUi);
    /// Queues a sleep: shuts the services down unless an interface is attached.
    QCoro::Task<> sleep();

    Container container() const { return _container; }
    bool mounted() const { return _mounted; }

private:
    QCoro::Task<> _wake(bool showUi);
    QCoro::Task<> _sleep();

    Callbacks _callbacks;
    bool _uiAttached;
    Container _container;
    bool _mounted = false;
    SerialChain _chain;
};

} // namespace zorim::app
