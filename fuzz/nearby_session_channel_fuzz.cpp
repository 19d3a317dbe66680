// Feeds arbitrary payloads to a Nearby session channel, as the payload manager does with what any
// endpoint sends. The input is a list of payloads, each preceded by a two-byte length. A payload is
// refused only by a format error; every delivered message is at most 64 KiB, and after a refusal the
// channel is dropped as the transport service drops the endpoint.
#include <QCoreApplication>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/errors.h"
#include "transport/nearby/nearby_session_channel.h"

using namespace zorim;

namespace {

[[noreturn]] void fault(const char *what) {
    std::fprintf(stderr, "nearby channel fault: %s\n", what);
    std::abort();
}

QCoro::Task<> nothing() {
    co_return;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static int argc = 1;
    static char name[] = "nearby_session_channel_fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    auto channel = NearbySessionChannel::create([](Bytes) { return nothing(); }, [] { return nothing(); });
    std::size_t delivered = 0;
    channel->listen({[&](Bytes message) {
                         if (message.empty() || message.size() > nearby::kMaxMessage) fault("bad message size");
                         ++delivered;
                     },
                     nullptr, nullptr});
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t length = std::size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        const std::size_t take = std::min(length, size - at);
        try {
            channel->receive(ByteView(data + at, take));
        } catch (const FormatError &) {
            break;
        }
        at += take;
    }
    (void)delivered;
    return 0;
}
