#pragma once

#include <QObject>
#include <qcoro/qcorotask.h>

namespace zorim::app {

/// Base of the services and controllers the container starts and closes: a change notifier with a
/// closed flag. `changed` is the notifier; `update` fires it unless the object is closed.
class AppLifecycle : public QObject {
    Q_OBJECT

public:
    AppLifecycle() = default;
    ~AppLifecycle() override = default;

    /// Runs once, when the object is first registered; the container does not wait for it.
    virtual QCoro::Task<> onInit();
    /// Notifies the listeners unless the object is closed.
    void update();
    /// Marks the object closed once and drops every listener. Overrides release their own
    /// resources and then await this base; the container waits for them.
    virtual QCoro::Task<> onClose();

    bool isClosed() const { return _closed; }

signals:
    void changed();

protected:
    /// The base part of `onClose`, for overrides that finish synchronously.
    void closeNotifier();

private:
    bool _closed = false;
};

} // namespace zorim::app
