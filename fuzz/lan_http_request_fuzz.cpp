// Feeds arbitrary bytes to the local web host's request-head parser, which reads what any device on the
// network sends. It must never fail by an exception, and a head it accepts must hold what the host
// relies on: a token method, an origin-form target of visible characters, a known version, lower-case
// header names and values without control characters, within the size and count bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lan/lan_http_request.h"

using namespace zorim;

namespace {

[[noreturn]] void fault(const char *what) {
    std::fprintf(stderr, "request head fault: %s\n", what);
    std::abort();
}

bool visible(const QByteArray &text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return false;
    }
    return true;
}

bool controlFree(const QByteArray &text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArrayView input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const HttpHeadParse parse = parseHttpRequestHead(input);
    if (parse.status != HttpHeadParse::Status::complete) return 0;

    const HttpRequestHead &head = parse.head;
    if (head.method.isEmpty() || !visible(head.method)) fault("method is not a token");
    if (head.target.isEmpty() || head.target.front() != '/' || !visible(head.target)) fault("bad target");
    if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0") fault("unknown version");
    if (head.headers.size() > static_cast<std::size_t>(kMaxRequestHeaders)) fault("too many headers");
    for (const auto &[name, value] : head.headers) {
        if (name.isEmpty() || name != name.toLower() || !visible(name)) fault("bad header name");
        if (!controlFree(value)) fault("control character in a header value");
    }
    if (head.version == "HTTP/1.1" && !head.header("host")) fault("HTTP/1.1 without Host");
    if (!head.path().startsWith('/')) fault("path outside the target");
    (void)isWebSocketUpgrade(head);
    return 0;
}
