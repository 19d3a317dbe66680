/*
 * Helpers the BlueZ code shares: a one-time registration of the two map types with the bus
 * library, the ATT payload size for an MTU, a device address read from its object path, a test of
 * object path ancestry, and failure texts built from error replies.
 */
#include "transport/ble/bluez_dbus.h"

#include <QDBusMetaType>
#include <algorithm>

#include "transport/ble/ble_limits.h"

namespace zorim::bluez {

void registerDBusTypes() {
    // The static runs its initialiser on the first call only, so later calls register nothing
    // again.
    static const bool registered = [] {
        qDBusRegisterMetaType<InterfaceMap>();
        qDBusRegisterMetaType<ManagedObjects>();
        return true;
    }();
    (void)registered;
}

int packetLengthForMtu(int mtu) {
    // The ATT header takes 3 bytes; for example, MTU 100 gives 97 when 97 lies between
    // kMinPacketLength and kMaxPacketLength.
    return std::clamp(mtu - 3, ble::kMinPacketLength, ble::kMaxPacketLength);
}

QString addressFromDevicePath(const QString &path) {
    const QString name = path.section(QLatin1Char('/'), -1);
    // 21 is "dev_" plus the 17 characters of "AA_BB_CC_DD_EE_FF", so "dev_AA_BB_CC_DD_EE_FF"
    // becomes "AA:BB:CC:DD:EE:FF".
    if (!name.startsWith(QLatin1String("dev_")) || name.size() != 21) return {};
    return name.mid(4).replace(QLatin1Char('_'), QLatin1Char(':'));
}

bool isBelow(const QString &path, const QString &parent) {
    // The "/" test keeps "/a/bc" from counting as below "/a/b".
    return path == parent || (path.startsWith(parent) && path.size() > parent.size() && path[parent.size()] == '/');
}

std::string failureText(const char *operation, const QDBusMessage &reply) {
    std::string text = "BlueZ ";
    text += operation;
    text += " failed: ";
    text += reply.errorName().toStdString();
    return text;
}

} // namespace zorim::bluez
