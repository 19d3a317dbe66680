#pragma once

#include <QDBusVirtualObject>

namespace zorim {

/// An object this program exports to bluetoothd (the GATT application, the advertisement): calls are
/// served on the object's own thread, introspection and pings are left to the bus library.
class BluezExportedObject : public QDBusVirtualObject {
    Q_OBJECT

public:
    using QDBusVirtualObject::QDBusVirtualObject;

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) final;

protected:
    /// Answers one call, on the object's thread.
    virtual void serve(const QDBusMessage &message) = 0;
};

} // namespace zorim
