#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Wire sizes, limits and time-outs of the Bluetooth Low Energy link, kept together so that the numbers
// that peers rely on are read in one place. (The router side of the contract, "ble:" link ids, the
// bandwidth and the 120 s send time-out, lives in the library's mesh/ble_link.h.)
namespace zorim::ble {

using namespace std::chrono_literals;

/// The GATT service every device offers and its one characteristic (compared in lower case).
inline constexpr std::string_view kServiceUuid = "b8a0e872-91d0-4b2b-a69e-3f8c94294f21";
inline constexpr std::string_view kCharacteristicUuid = "b8a0e873-91d0-4b2b-a69e-3f8c94294f21";

// Fragments --------------------------------------------------------------------------------------

/// Marker and kind (1), session (4), sequence (4), index (2).
inline constexpr std::size_t kFragmentHeaderSize = 11;
inline constexpr std::size_t kMinFragmentSize = 12;
inline constexpr std::size_t kMaxFragmentSize = 512;
inline constexpr std::uint8_t kFragmentMarker = 0x80;
inline constexpr std::uint16_t kLastFragmentFlag = 0x8000;
inline constexpr std::uint16_t kIndexMask = 0x7FFF;
/// A link frame: a hello, a mesh frame or a close notice.
inline constexpr std::size_t kMaxFrameSize = 23552;
/// 23552 / 7 rounded up: no frame needs more fragments.
inline constexpr std::uint32_t kMaxFragments = 3365;
/// The packet length a sender fragments for is clamped to this range.
inline constexpr int kMinPacketLength = 20;
inline constexpr int kMaxPacketLength = 512;

/// Link frame kinds (the low seven bits of a fragment's first byte).
enum class FrameKind : int { hello = 1, mesh = 2, close = 3 };

// Reassembly -------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxPendingFrames = 8;
inline constexpr std::size_t kMaxCompletedFrames = 256;
/// A frame must complete within this time of its first fragment; a completed sequence number is
/// remembered as long, so that late copies are ignored.
inline constexpr auto kAssemblyLifetime = 30s;
inline constexpr auto kCompletedLifetime = 30s;

// Send queue -------------------------------------------------------------------------------------

/// Fragments leave each link at this rate, measured from the end of each write.
inline constexpr std::int64_t kPacingBytesPerSecond = 8192;
inline constexpr auto kWriteTimeout = 10s;
/// Frames held and bytes held (the new frame included) before a frame is accepted.
inline constexpr std::size_t kMaxHeldFrames = 16;
inline constexpr std::size_t kMaxHeldBytes = 131072;
inline constexpr std::size_t kMaxHeldBulkFrames = 12;
inline constexpr std::size_t kMaxHeldBulkBytes = 98304;

// Transport --------------------------------------------------------------------------------------

inline constexpr auto kMaintenancePeriod = 1s;
/// Without attached links: a 6 s scan at most every 8 s; with links: 5 s at most every 45 s.
inline constexpr auto kScanWindowAlone = 6s;
inline constexpr auto kScanPeriodAlone = 8s;
inline constexpr auto kScanWindowLinked = 5s;
inline constexpr auto kScanPeriodLinked = 45s;
/// Where the backend asks for it, scans start at most 5 times in any 30 s.
inline constexpr std::size_t kMaxScanStarts = 5;
inline constexpr auto kScanStartWindow = 30s;
inline constexpr std::size_t kMaxAttachedLinks = 6;
inline constexpr std::size_t kMaxLinks = 12;
inline constexpr auto kConnectTimeout = 20s;
/// Back-off after a failed or lost central connection: min(2^attempts, 120) s, attempts 1 to 7.
inline constexpr auto kMaxBackoff = 120s;
inline constexpr int kMaxBackoffAttempts = 7;
inline constexpr std::size_t kMaxBackoffEntries = 128;
inline constexpr auto kHelloRepeat = 3s;
inline constexpr auto kHelloDeadline = 30s;
inline constexpr auto kSilenceLimit = 180s;
inline constexpr auto kCloseNoticeWait = 2s;
inline constexpr auto kAvailabilityRetry = 30s;
inline constexpr std::size_t kMaxHelloSize = 256;
inline constexpr std::int64_t kHelloVersion = 4;

} // namespace zorim::ble
