#include "transport/ble/bluez_exported_object.h"

#include <QDBusMessage>
#include <QThread>

#include "transport/ble/bluez_dbus.h"

namespace zorim {

bool BluezExportedObject::handleMessage(const QDBusMessage &message, const QDBusConnection &) {
    // Introspection and pings are the bus library's own, answered from `introspect`.
    if (message.interface() == bluez::kIntrospectableInterface ||
        message.interface() == QLatin1String("org.freedesktop.DBus.Peer"))
        return false;
    // The bus library may call in from its own thread; all state lives on the object's thread.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, message]() { serve(message); }, Qt::QueuedConnection);
    } else {
        serve(message);
    }
    return true;
}

} // namespace zorim
