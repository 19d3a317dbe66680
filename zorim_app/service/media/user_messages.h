#pragma once

#include <QString>

namespace zorim::app {

/// What a service needs of the interface to show the user a short message with a title; the interface
/// registers one in the container when it mounts. The texts are shown as given (not localised).
class UserMessages {
public:
    virtual ~UserMessages() = default;
    /// Whether the interface is mounted (a message can be shown now).
    virtual bool mounted() const = 0;
    virtual void message(const QString &title, const QString &text) = 0;
};

} // namespace zorim::app
