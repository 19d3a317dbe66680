#pragma once

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "core/async.h"

namespace zorim::app {

/// A loading operation that starts once and hands its one outcome, success or failure, to every
/// caller, also after it finished (the `ready` of the services that load state).
class Once {
public:
    QCoro::Task<> run(std::function<QCoro::Task<>()> operation) {
        if (!_outcome) {
            _outcome = std::make_shared<zorim::detail::SharedOutcome<void>>();
            zorim::detail::fillOutcome<void>(operation(), _outcome);
        }
        auto outcome = _outcome;
        co_await zorim::detail::SharedOutcome<void>::Awaiter{outcome.get()};
    }
    bool started() const { return _outcome != nullptr; }
    bool finished() const { return _outcome && _outcome->done; }

private:
    std::shared_ptr<zorim::detail::SharedOutcome<void>> _outcome;
};

} // namespace zorim::app
