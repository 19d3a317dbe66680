#pragma once

#include <memory>

namespace zorim {

/// Keeps a listener of a broadcast subscribed while it lives; the broadcast checks the shared flag
/// before each call, so a listener cancelled from inside a notice gets no further one.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::shared_ptr<bool> active) : _active(std::move(active)) {}
    Subscription(Subscription &&) noexcept = default;
    Subscription &operator=(Subscription &&other) noexcept {
        if (this != &other) {
            cancel();
            _active = std::move(other._active);
        }
        return *this;
    }
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        if (_active) *_active = false;
        _active.reset();
    }
    bool active() const { return _active && *_active; }

private:
    std::shared_ptr<bool> _active;
};

} // namespace zorim
