#pragma once

#include <QList>
#include <QProperty>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace zorim::app {

/// Subscribes `callback` to an observable value (a `QProperty` or a bindable object property,
/// computed ones included) without the immediate first call: only later changes are delivered.
/// Subscribing reads nothing and the value is handed over bypassing dependency tracking, so
/// observing from inside a computed value or effect makes it depend on nothing. The subscription
/// lives as long as some copy of the returned function does; calling it unsubscribes.
template <typename Property, typename Callback>
[[nodiscard]] std::function<void()> observe(Property &property, Callback callback) {
    auto notifier = std::make_shared<std::optional<QPropertyNotifier>>();
    notifier->emplace(property.addNotifier(
        [&property, callback = std::move(callback)]() { callback(property.valueBypassingBindings()); }));
    return [notifier]() { notifier->reset(); };
}

/// Replaces an observable list's value with a fresh copy of `items`, so watchers hear one change.
template <typename T, typename Items> void replaceWith(QProperty<QList<T>> &list, const Items &items) {
    list.setValue(QList<T>(items.begin(), items.end()));
}

} // namespace zorim::app
