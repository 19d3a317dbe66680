#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/subscription.h"

namespace zorim {

/// A broadcast of change notices without payload: listeners re-read what they show. Closing tells every
/// listener once and ends the stream; later notices go nowhere.
class ChangeStream {
public:
    using Subscription = zorim::Subscription;

    /// `onChange` for every notice, `onClosed` once when the stream closes. Both run on the emitting
    /// call; a listener that throws is logged and the others still run.
    [[nodiscard]] Subscription listen(std::function<void()> onChange, std::function<void()> onClosed = {});
    void notify();
    /// Ends the stream; nothing for a closed one.
    void close();
    bool closed() const { return _closed; }
    std::size_t listenerCount() const;

private:
    struct Listener {
        std::shared_ptr<bool> active;
        std::function<void()> onChange;
        std::function<void()> onClosed;
    };
    void prune();

    std::vector<std::shared_ptr<Listener>> _listeners;
    bool _closed = false;
};

} // namespace zorim
