#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/value.h"

namespace zorim {

/// Whether large frames may cross a link and whether presence keeps its high-path mark on it.
enum class LinkBandwidth { high, low };

namespace mesh {

/// A decoded envelope with the body fields the router reads.
struct RouterFrame {
    Map envelope; ///< as `MeshWire` gives it, with the router's outer fields
    Map body;
    Bytes canonical; ///< the signed body bytes of a frame that arrived (empty for own frames)
    std::string id;
    std::string kind;
    std::int64_t lifetimeMs = 0;
    bool large = false;
};
using FramePtr = std::shared_ptr<const RouterFrame>;

/// One registered link: nothing of radios or sockets, only how to reach it.
struct RouterLink {
    std::string id;
    std::function<QCoro::Task<>(Bytes)> send;
    LinkBandwidth bandwidth;
    Micros sendTimeout;
};
using LinkPtr = std::shared_ptr<const RouterLink>;

} // namespace mesh
} // namespace zorim
