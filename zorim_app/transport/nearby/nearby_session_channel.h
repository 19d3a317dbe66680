#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/bytes.h"

namespace zorim {

namespace nearby {
/// "NSC1" fragments: 4-byte magic, 32-bit sequence, 16-bit index and count, then the data.
inline constexpr std::size_t kFragmentHeader = 12;
inline constexpr std::size_t kFragmentData = 24000;
inline constexpr std::size_t kMaxMessage = 65536;
inline constexpr std::uint16_t kMaxFragments = 3;
/// How far ahead of the next expected message a fragment may be.
inline constexpr std::uint32_t kReceiveWindow = 8;
} // namespace nearby

/// Turns a Nearby link, which carries byte payloads of limited size, into an ordered channel of whole
/// messages of up to 64 KiB for a secure session. Single event-loop thread; hold it in a shared_ptr.
class NearbySessionChannel : public std::enable_shared_from_this<NearbySessionChannel> {
public:
    using SendAction = std::function<QCoro::Task<>(Bytes fragment)>;
    using CloseAction = std::function<QCoro::Task<>()>;

    /// The stream's one listener: messages in sequence order, then an error or the end.
    struct Listener {
        std::function<void(Bytes message)> onMessage;
        std::function<void(std::exception_ptr error)> onError;
        std::function<void()> onDone;
    };

    static std::shared_ptr<NearbySessionChannel> create(SendAction send, CloseAction close);

    NearbySessionChannel(const NearbySessionChannel &) = delete;
    NearbySessionChannel &operator=(const NearbySessionChannel &) = delete;

    /// Queues one message; completes when every fragment was handed to the send action.
    QCoro::Task<> writeBinary(Bytes message);
    QCoro::Task<> write(Bytes message) { return writeBinary(std::move(message)); }

    /// Takes one received payload. Throws `FormatError` for a bad, conflicting or out-of-window
    /// fragment; the caller then drops the endpoint.
    void receive(ByteView payload);

    /// Sets the stream's listener (one only); held messages follow on the next turn of the event loop.
    void listen(Listener listener);
    /// While paused, completed messages stay held inside the window.
    void pause();
    void resume();

    /// Closes once: drops what is held, ends the stream, then waits for the close action.
    QCoro::Task<> close();
    bool closed() const { return _closed; }

private:
    NearbySessionChannel(SendAction send, CloseAction close);

    void scheduleDelivery();
    void deliver();
    void endStream();

    SendAction _send;
    CloseAction _close;
    AsyncMutex _writes;
    std::uint64_t _nextSend = 0;
    std::uint64_t _nextExpected = 0;
    std::map<std::uint32_t, std::map<std::uint16_t, Bytes>> _partial;
    std::map<std::uint32_t, std::uint16_t> _counts;
    std::optional<Listener> _listener;
    bool _listenerDone = false;
    bool _paused = false;
    bool _closed = false;
    bool _delivering = false;
};

} // namespace zorim
