#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace zorim::app {

/// Runs the loads and saves of the stored long-term identity one at a time, in the order they
/// were asked for; a failure fails only its own action. Loads asked for together share one read,
/// but a load asked for after a save reads again and so sees what that save wrote.
class IdentityPersistence {
public:
    /// Gives the stored text, or nothing when none is stored.
    using ReadFunction = std::function<QCoro::Task<std::optional<std::string>>()>;
    using WriteFunction = std::function<QCoro::Task<>(std::string)>;

    IdentityPersistence(ReadFunction read, WriteFunction write);
    ~IdentityPersistence();
    IdentityPersistence(const IdentityPersistence &) = delete;
    IdentityPersistence &operator=(const IdentityPersistence &) = delete;

    QCoro::Task<std::optional<std::string>> load();
    /// Completes once the text is written; saves are never merged.
    QCoro::Task<> save(std::string text);

    /// Opaque shared state, kept alive by the actions still queued.
    struct State;

private:
    std::shared_ptr<State> _state;
};

} // namespace zorim::app
