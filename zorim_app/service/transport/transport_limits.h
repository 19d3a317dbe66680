#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace zorim::app::transport {

/// Relay-queue, public-post and flag stores of the router.
inline constexpr std::string_view kAreaPostNamespace = "area_mesh";
inline constexpr std::string_view kAreaFlagNamespace = "area_flags";

/// Reason given to a direct session whose mesh link stopped taking frames.
inline constexpr std::string_view kLinkStoppedReason = "Link stopped responding";
inline constexpr std::string_view kBluetoothUnavailable = "Bluetooth unavailable: ";

/// Bounds of the tables peers can grow in the service; each role object keeps its own table within them.
inline constexpr std::size_t kMaxNearbyChannels = 8;
inline constexpr std::size_t kMaxAllowedRequests = 256;
inline constexpr std::size_t kMaxMeshHandshakes = 4;
inline constexpr std::size_t kMaxPairingCooldowns = 256;
inline constexpr std::size_t kMaxPairedAliases = 256;
inline constexpr std::size_t kMaxEndedPairingSessions = 128;
inline constexpr std::size_t kMaxPrivateMeshSessions = 256;
inline constexpr std::size_t kMaxLostNoiseNotices = 256;
inline constexpr std::size_t kMaxWaitingPrivateSends = 24;
inline constexpr std::size_t kMaxWaitingPrivateReceives = 24;
inline constexpr std::size_t kMaxFoundServices = 512;
inline constexpr std::size_t kMaxForgottenServices = 512;
inline constexpr std::size_t kMaxAutoConnectCooldowns = 512;

} // namespace zorim::app::transport
