#pragma once

#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "app/app_lifecycle.h"
#include "app/logger.h"
#include "core/errors.h"

namespace zorim::app {

/// The service container: one instance per type, each with an optional dispose function, plus
/// the lifecycle objects in order of first registration, started on registration and closed in
/// reverse order by `reset`.
class AppServices {
public:
    using Dispose = std::function<QCoro::Task<>()>;

    AppServices() = default;
    AppServices(const AppServices &) = delete;
    AppServices &operator=(const AppServices &) = delete;

    /// Registers `instance` as the single instance of T ("register" in the design; the word is
    /// reserved in C++). A lifecycle object seen for the first time is appended to the lifecycle
    /// list and its `onInit` is started without waiting. `dispose` (returning nothing or a task)
    /// runs when the container is reset. A second registration of T is the state error
    /// "Service already registered".
    template <typename T, typename DisposeFn = std::nullptr_t>
    std::shared_ptr<T> registerService(std::shared_ptr<T> instance, DisposeFn dispose = nullptr) {
        Dispose wrapped;
        if constexpr (!std::is_same_v<DisposeFn, std::nullptr_t>) {
            if constexpr (std::is_void_v<std::invoke_result_t<DisposeFn>>) {
                wrapped = [fn = std::function<void()>(std::move(dispose))]() { return runNow(fn); };
            } else {
                wrapped = Dispose(std::move(dispose));
            }
        }
        std::shared_ptr<AppLifecycle> lifecycle;
        if constexpr (std::is_polymorphic_v<T>) lifecycle = std::dynamic_pointer_cast<AppLifecycle>(instance);
        if constexpr (std::is_base_of_v<Logger, T>) {
            if (!_logger) _logger = instance;
        }
        insert(std::type_index(typeid(T)), std::static_pointer_cast<void>(instance), std::move(wrapped),
               std::move(lifecycle));
        return instance;
    }

    /// The registered instance of T; the state error "Service not registered" when there is none.
    template <typename T> std::shared_ptr<T> read() const {
        return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
    }

    template <typename T> bool contains() const { return indexOf(std::type_index(typeid(T))) >= 0; }

    /// Closes every lifecycle object in reverse order of registration (each awaited, none skipped),
    /// then forgets all registrations, running their dispose functions; fails afterwards with the
    /// first error met, if any.
    QCoro::Task<> reset();

    std::size_t lifecycleCount() const { return _lifecycles.size(); }

    /// The first registered instance that is a `Logger` (the logging service), or null; components
    /// log through it. The container knows only the interface, never the service behind it.
    std::shared_ptr<Logger> logger() const { return _logger; }

private:
    struct Entry {
        std::type_index type;
        std::shared_ptr<void> instance;
        Dispose dispose;
    };

    static QCoro::Task<> runNow(std::function<void()> fn);
    void insert(std::type_index type, std::shared_ptr<void> instance, Dispose dispose,
                std::shared_ptr<AppLifecycle> lifecycle);
    std::shared_ptr<void> find(std::type_index type) const;
    int indexOf(std::type_index type) const;

    std::vector<Entry> _registry; // in registration order
    std::vector<std::shared_ptr<AppLifecycle>> _lifecycles;
    std::shared_ptr<Logger> _logger;
};

} // namespace zorim::app
