#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>
#include <utility>
#include <vector>

namespace zorim {

/// Bounds of one request head read by the local web host.
inline constexpr qsizetype kMaxRequestHeadBytes = 8192;
inline constexpr int kMaxRequestHeaders = 64;

/// The request line and headers of one HTTP/1.x request, as received.
struct HttpRequestHead {
    QByteArray method;
    QByteArray target;                                      // origin form, beginning with "/"
    QByteArray version;                                     // "HTTP/1.1" or "HTTP/1.0"
    std::vector<std::pair<QByteArray, QByteArray>> headers; // names lower-cased, values trimmed

    /// The value of the named header (lower-case name), or nothing when absent.
    std::optional<QByteArray> header(QByteArrayView name) const;
    /// The target up to its query, unchanged (no percent-decoding).
    QByteArray path() const;
};

/// How far a buffer holds a request head.
struct HttpHeadParse {
    enum class Status { incomplete, complete, malformed, tooLarge };
    Status status = Status::incomplete;
    HttpRequestHead head;
};

/// Parses the head at the start of `buffer` strictly: CRLF line ends, no folded lines, token
/// header names, no control characters, a Host header for HTTP/1.1, single-valued headers that
/// must not repeat, at most `kMaxRequestHeadBytes` bytes and `kMaxRequestHeaders` headers.
HttpHeadParse parseHttpRequestHead(QByteArrayView buffer);

/// An RFC 6455 (version 13) opening handshake: GET over HTTP/1.1 with "Upgrade: websocket" (that
/// one token alone), "Connection" listing "upgrade", a Host the WebSocket layer can read, a 16-byte
/// base64 key and no body. Whatever passes here the WebSocket layer accepts as well.
bool isWebSocketUpgrade(const HttpRequestHead &head);

/// Whether the head carries an "Upgrade" header at all.
bool asksForUpgrade(const HttpRequestHead &head);

/// A complete answer that closes the connection; `body` is only counted when `sendBody` is false.
QByteArray formatHttpResponse(int status, const std::vector<std::pair<QByteArray, QByteArray>> &headers,
                              const QByteArray &body, bool sendBody);

} // namespace zorim
