/*
 * Reads and writes the HTTP/1.x heads of the local web host. `parseHttpRequestHead` takes the raw
 * bytes received so far and reports whether a head is still arriving, is complete, is malformed or
 * is too large; only a complete result carries a parsed head, with lower-cased header names and
 * trimmed values. `isWebSocketUpgrade` then checks a parsed head against the strict opening
 * handshake, and `asksForUpgrade` only tells whether an upgrade was asked for at all.
 * `formatHttpResponse` builds one whole answer that always ends the connection. Nothing here keeps
 * state between calls.
 */
#include "lan/lan_http_request.h"

#include <QList>
#include <QUrl>
#include <algorithm>

namespace zorim {

namespace {

// Letters, digits and the listed punctuation are the characters that may form an HTTP method or
// header name.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

// An empty method or header name is refused, so "GET" passes while "" and "GE T" fail.
bool isToken(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (const char c : text) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

// Visible characters, obs-text, space and tab: what a header value may hold.
bool isFieldValue(QByteArrayView text) {
    // Bytes of 0x80 and above pass as obs-text because the test works on the unsigned value.
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u == '\t') continue;
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

// The target may hold only visible ASCII: space, control bytes, DEL and every byte of 0x80 or
// above are refused.
bool isTargetChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
}

// Strips spaces and tabs at both ends only; inner blanks and other whitespace stay.
QByteArrayView trimOws(QByteArrayView text) {
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

// Headers whose repetition would make the request ambiguous.
bool isSingleValued(QByteArrayView name) {
    // Names are compared in lower case, so the caller lower-cases them first.
    return name == "host" || name == "origin" || name == "content-length" || name == "upgrade" ||
           name == "sec-websocket-key" || name == "sec-websocket-version";
}

// Splits a comma list and compares each trimmed item without regard to case, so "keep-alive,
// Upgrade" holds "upgrade".
bool hasToken(QByteArrayView list, QByteArrayView token) {
    for (const QByteArray &item : QByteArray(list.data(), list.size()).split(',')) {
        if (trimOws(item).compare(token, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

// What the WebSocket layer takes as the Host of an upgrade: a URL host (a bracketed IPv6 address or a
// name or address that a URL may hold), then an optional ":" and anything. A Host it cannot read
// makes it drop the connection without an answer.
bool isUpgradeHost(const QByteArray &value) {
    const QString text = QString::fromLatin1(value);
    QString host = text;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0) return false;
        // The closing bracket is kept, so the bracketed form reaches QUrl as written, and text
        // after it is not checked.
        host = text.first(close + 1);
    } else if (const qsizetype colon = text.lastIndexOf(u':'); colon >= 0) {
        host = text.first(colon);
    }
    // Percent escapes are decoded by a URL but not by the WebSocket layer: refuse them outright.
    if (host.isEmpty() || (host.contains(u'%') && !host.startsWith(u'['))) return false;
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(host, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty();
}

// The request line must have exactly three parts; since the version is everything after the second
// space, an extra space makes the version comparison fail.
bool parseRequestLine(QByteArrayView line, HttpRequestHead &head) {
    const auto firstSpace = line.indexOf(' ');
    if (firstSpace <= 0) return false;
    const auto secondSpace = line.indexOf(' ', firstSpace + 1);
    if (secondSpace < 0) return false;
    const QByteArrayView method = line.first(firstSpace);
    const QByteArrayView target = line.sliced(firstSpace + 1, secondSpace - firstSpace - 1);
    const QByteArrayView version = line.sliced(secondSpace + 1);
    if (!isToken(method)) return false;
    if (target.isEmpty() || target.front() != '/') return false;
    for (const char c : target) {
        if (!isTargetChar(c)) return false;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
    head.method = method.toByteArray();
    head.target = target.toByteArray();
    head.version = version.toByteArray();
    return true;
}

} // namespace

// Linear search that returns the first match; single-valued headers cannot repeat, so for them it
// is the only one.
std::optional<QByteArray> HttpRequestHead::header(QByteArrayView name) const {
    for (const auto &[key, value] : headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// "/a?b=c" gives "/a", and a target without "?" comes back whole.
QByteArray HttpRequestHead::path() const {
    const auto query = target.indexOf('?');
    return query < 0 ? target : target.first(query);
}

HttpHeadParse parseHttpRequestHead(QByteArrayView buffer) {
    using Status = HttpHeadParse::Status;
    HttpHeadParse result;
    const auto end = buffer.indexOf("\r\n\r\n");
    // A bare CR or LF would let two parsers split the head differently; refuse it at once
    // rather than wait for a terminator that may never come.
    const QByteArrayView scanned =
        end < 0 ? buffer.first(std::min(buffer.size(), kMaxRequestHeadBytes)) : buffer.first(end);
    for (qsizetype i = 0; i < scanned.size(); ++i) {
        const bool lineEnd = scanned[i] == '\r' && i + 1 < scanned.size() && scanned[i + 1] == '\n';
        // A CR as the last byte seen may still be followed by its LF, so it is not refused yet.
        const bool pendingCr = scanned[i] == '\r' && i + 1 == scanned.size();
        if (lineEnd) {
            ++i;
        } else if (!pendingCr && (scanned[i] == '\r' || scanned[i] == '\n')) {
            result.status = Status::malformed;
            return result;
        }
    }
    if (end < 0) {
        // A buffer that reached the limit without a terminator can never become a valid head.
        result.status = buffer.size() >= kMaxRequestHeadBytes ? Status::tooLarge : Status::incomplete;
        return result;
    }
    // The four terminator bytes count too, so a head ending at 8189 bytes or later is refused.
    if (end + 4 > kMaxRequestHeadBytes) {
        result.status = Status::tooLarge;
        return result;
    }
    // Every early return below yields malformed; the status becomes complete only at the end.
    result.status = Status::malformed;
    const QByteArrayView head = buffer.first(end);
    qsizetype lineStart = 0;
    bool first = true;
    HttpRequestHead parsed;
    // The last line has no CRLF inside the head, so its end is the head's end; lineStart then
    // moves past the size and the loop stops. A buffer that starts with the terminator gives one
    // empty line, which fails as a request line.
    while (lineStart <= head.size()) {
        auto lineEnd = head.indexOf("\r\n", lineStart);
        if (lineEnd < 0) lineEnd = head.size();
        const QByteArrayView line = head.sliced(lineStart, lineEnd - lineStart);
        if (first) {
            if (!parseRequestLine(line, parsed)) return result;
            first = false;
        } else {
            const auto colon = line.indexOf(':');
            if (colon <= 0) return result;
            const QByteArrayView name = line.first(colon);
            if (!isToken(name)) return result; // also refuses folded lines, which begin with blanks
            const QByteArrayView value = trimOws(line.sliced(colon + 1));
            if (!isFieldValue(value)) return result;
            // The header count is checked before the insertion, so at most kMaxRequestHeaders
            // headers are kept.
            if (static_cast<int>(parsed.headers.size()) >= kMaxRequestHeaders) return result;
            const QByteArray lowerName = name.toByteArray().toLower();
            if (isSingleValued(lowerName) && parsed.header(lowerName)) return result;
            parsed.headers.emplace_back(lowerName, value.toByteArray());
        }
        lineStart = lineEnd + 2;
    }
    if (parsed.version == "HTTP/1.1" && !parsed.header("host")) return result;
    if (const auto length = parsed.header("content-length")) {
        // Eighteen digits stay below the largest qint64 (nineteen digits), so the value cannot
        // overflow when converted later.
        if (length->isEmpty() || length->size() > 18) return result;
        for (const char c : *length) {
            if (c < '0' || c > '9') return result;
        }
    }
    result.status = Status::complete;
    result.head = std::move(parsed);
    return result;
}

bool isWebSocketUpgrade(const HttpRequestHead &head) {
    if (head.method != "GET" || head.version != "HTTP/1.1") return false;
    const auto upgrade = head.header("upgrade");
    const auto connection = head.header("connection");
    const auto version = head.header("sec-websocket-version");
    const auto key = head.header("sec-websocket-key");
    // One token only: the WebSocket layer drops a list such as "websocket, h2c" without an answer.
    if (!upgrade || trimOws(*upgrade).compare("websocket", Qt::CaseInsensitive) != 0) return false;
    if (const auto host = head.header("host"); !host || !isUpgradeHost(*host)) return false;
    if (!connection || !hasToken(*connection, "upgrade")) return false;
    if (!version || *version != "13") return false;
    // A 16-byte nonce in base64 is always 24 characters, with two "=" of padding; the decode below
    // then confirms both the alphabet and the length.
    if (!key || key->size() != 24) return false;
    const auto decoded = QByteArray::fromBase64Encoding(*key, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 16) return false;
    if (head.header("transfer-encoding")) return false;
    // The parser already limited Content-Length to digits, so toLongLong sees a valid number and
    // only a declared body is refused.
    if (const auto length = head.header("content-length"); length && length->toLongLong() != 0) return false;
    return true;
}

bool asksForUpgrade(const HttpRequestHead &head) {
    return head.header("upgrade").has_value();
}

QByteArray formatHttpResponse(int status, const std::vector<std::pair<QByteArray, QByteArray>> &headers,
                              const QByteArray &body, bool sendBody) {
    // Codes outside this list still produce an answer, with the reason "Unknown".
    QByteArray reason;
    switch (status) {
    case 200:
        reason = "OK";
        break;
    case 400:
        reason = "Bad Request";
        break;
    case 403:
        reason = "Forbidden";
        break;
    case 404:
        reason = "Not Found";
        break;
    case 429:
        reason = "Too Many Requests";
        break;
    case 431:
        reason = "Request Header Fields Too Large";
        break;
    case 503:
        reason = "Service Unavailable";
        break;
    default:
        reason = "Unknown";
        break;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    for (const auto &[name, value] : headers)
        out += name + ": " + value + "\r\n";
    // Content-Length always gives the body's size, even when the body is left out for HEAD.
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (sendBody) out += body;
    return out;
}

} // namespace zorim
