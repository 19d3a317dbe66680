#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Wire sizes, limits, labels and time-outs of the mesh router, kept together so that the numbers that
// peers rely on are read in one place.
namespace zorim::mesh {

using namespace std::chrono_literals;

/// Body version every router speaks; frames of another version are ignored.
inline constexpr std::int64_t kVersion = 4;

/// Longest encoded frame a router accepts or sends.
inline constexpr std::size_t kMaxFrameBytes = 23552;
/// Hops a frame may make; `hopLimit` may lower it per frame but never raise it.
inline constexpr std::int64_t kMaxHops = 7;
/// Longest frame id accepted, in characters.
inline constexpr std::size_t kMaxIdChars = 128;
/// Random bytes of a router-made frame id (24 base64url characters).
inline constexpr std::size_t kIdBytes = 18;

/// Lifetimes in milliseconds.
inline constexpr std::int64_t kMaxLifetimeMs = 86'400'000;
inline constexpr std::int64_t kMaxControlLifetimeMs = 90'000; ///< presence and leave
inline constexpr std::int64_t kReceiptLifetimeMs = 60'000;

/// Kinds of body.
inline constexpr std::string_view kKindData = "data";
inline constexpr std::string_view kKindReceipt = "receipt";
inline constexpr std::string_view kKindPresence = "presence";
inline constexpr std::string_view kKindLeave = "leave";
inline constexpr std::string_view kKindPublic = "public";
inline constexpr std::string_view kKindAreaFlag = "areaFlag";
inline constexpr std::string_view kKindAreaInventory = "areaInventory";
inline constexpr std::string_view kKindAreaRequest = "areaRequest";

/// Bounded memories of the router.
inline constexpr std::size_t kSeenCapacity = 8192;
inline constexpr std::size_t kDeliveredCapacity = 8192;
inline constexpr auto kSeenRetention = std::chrono::hours(24);

/// Links.
inline constexpr auto kDefaultSendTimeout = 5s;
/// From this many links on, public frames are flooded over fewer hops.
inline constexpr std::size_t kBusyLinkCount = 6;
inline constexpr std::int64_t kBusyPublicHopLimit = 5;

/// Private data packets.
inline constexpr std::size_t kMaxPayloadBytes = 16384;
inline constexpr auto kDefaultPacketLifetime = std::chrono::hours(24);
inline constexpr auto kMinPacketLifetime = 1ms; // the envelope carries whole milliseconds
inline constexpr auto kReceiptWait = 90s;
inline constexpr auto kBulkReceiptLifetime = 60s;
/// Nonce plus tag: shorter sealed data cannot be a packet.
inline constexpr std::size_t kMinSealedDataBytes = 28;
inline constexpr std::string_view kPacketKeyInfo = "zorim/mesh/v4";
inline constexpr std::string_view kPacketAadLabel = "zorim/mesh/v4:";

/// The relay queue.
inline constexpr std::size_t kQueueCapacity = 512;
inline constexpr std::size_t kBulkQueueLimit = 448;

/// Rate claims: window, default maxima and the bound of the table.
inline constexpr auto kRateWindow = 60s;
inline constexpr auto kAlertRateWindow = 600s;
inline constexpr int kDefaultPostRate = 4;
inline constexpr int kDefaultAlertRate = 3;
inline constexpr std::size_t kRateKeyCapacity = 1024;
inline constexpr int kLeaveRate = 8;   ///< "leave:" + link
inline constexpr int kControlRate = 8; ///< "control:" + link
inline constexpr int kFutureRate = 8;  ///< "future:" + link
inline constexpr int kPublicLinkRate = 24;
inline constexpr int kFlagLinkRate = 8;
inline constexpr std::string_view kLeaveRateKey = "leave:";
inline constexpr std::string_view kControlRateKey = "control:";
inline constexpr std::string_view kFutureRateKey = "future:";

/// The public area: posts, alerts, flags and the exchange of what neighbours hold.
inline constexpr std::size_t kMaxPublicTextBytes = 2048;
inline constexpr std::int64_t kPostLifetimeMs = 10'800'000;  ///< 3 h
inline constexpr std::int64_t kAlertLifetimeMs = 21'600'000; ///< 6 h
inline constexpr auto kPostSpacing = 15s;
inline constexpr auto kAlertSpacing = 120s;
inline constexpr std::size_t kPublicCapacity = 128;
inline constexpr std::size_t kFlagCapacity = 512;
inline constexpr std::string_view kFlagName = "ZorimTalk";
inline constexpr std::string_view kLocalFlagLink = "local";
inline constexpr std::string_view kRestoredFlagLink = "restored";
inline constexpr std::int64_t kControlLifetimeMs = 60'000;
inline constexpr std::size_t kInventoryPosts = 24; ///< ids per inventory or request
inline constexpr std::size_t kInventoryFlags = 8;  ///< flags per inventory or request
inline constexpr int kLocalFlagRate = 4;
inline constexpr std::string_view kPublicLinkRateKey = "link:";
inline constexpr std::string_view kFlagLinkRateKey = "flag-link:";
inline constexpr std::string_view kFlagAliasRateKey = "flag-alias:";
inline constexpr std::string_view kLocalFlagRateKey = "local-flag";

} // namespace zorim::mesh
