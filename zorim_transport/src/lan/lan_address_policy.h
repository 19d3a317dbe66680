#pragma once

#include <QString>
#include <optional>

namespace zorim {

// Which addresses and interfaces the local web host treats as the local network.

/// True for 127/8, 10/8, 172.16/12, 169.254/16, 192.168/16, "::1" and fc00::/7 (an IPv6 zone is
/// ignored); host names and IPv4-mapped IPv6 forms are never private.
bool isPrivateLanAddress(const QString &address);

/// False for interfaces of mobile data, tunnels, VPNs and container or virtual bridges.
bool isLanInterface(const QString &name);

/// The address without its zone suffix when it is private, else nothing.
std::optional<QString> privateLanBindAddress(const QString &address);

/// Whether a WebSocket upgrade may carry this "origin" header: an http or https URL of a private
/// host with no user information, an empty or "/" path, no query and no fragment.
bool isAllowedUpgradeOrigin(const QString &origin);

} // namespace zorim
