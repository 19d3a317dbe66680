/*
 * Checks the LAN HTTP layer against literal byte strings: the request-head parser, the WebSocket
 * upgrade test and the response formatter. parseHttpRequestHead takes the raw received bytes and
 * returns a status (incomplete, complete, malformed or tooLarge) together with the parsed head.
 * The tests fix which inputs land in each status, including the bounds on header count and head
 * size. isWebSocketUpgrade is always applied to a head that has already parsed as complete, and
 * formatHttpResponse is compared byte for byte.
 */
#include <gtest/gtest.h>

#include "lan/lan_http_request.h"

using namespace zorim;
using Status = HttpHeadParse::Status;

namespace {

// A well-formed upgrade request that the upgrade test spoils one substitution at a time. Its
// Connection header lists Upgrade after another token, so a match has to find the token inside the
// list and not compare the whole value.
const QByteArray kUpgrade = "GET /zorim/v1 HTTP/1.1\r\n"
                            "Host: 192.168.1.2:45821\r\n"
                            "Upgrade: websocket\r\n"
                            "Connection: keep-alive, Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n"
                            "\r\n";

// Records a test failure, printing the input, unless parsing is complete. It still returns the
// head, so the caller's later expectations run and report too.
HttpRequestHead parsed(const QByteArray &text) {
    const auto result = parseHttpRequestHead(text);
    EXPECT_EQ(result.status, Status::complete) << text.toStdString();
    return result.head;
}

} // namespace

TEST(LanHttpRequestTest, ParsesRequestLineAndHeaders) {
    // The trailing "body" after the blank line is not part of the head. The X-Thing value shows
    // that surrounding spaces and tabs are trimmed while the inner space is kept. The lookup is
    // done with a lower-case name for a mixed-case header, and path() drops the query string.
    const auto head = parsed("GET /app/main.js?v=2 HTTP/1.1\r\nHost: x\r\nX-Thing:  a b \t\r\n\r\nbody");
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.target, "/app/main.js?v=2");
    EXPECT_EQ(head.path(), "/app/main.js");
    EXPECT_EQ(head.version, "HTTP/1.1");
    EXPECT_EQ(head.header("x-thing"), QByteArray("a b"));
    EXPECT_EQ(head.header("origin"), std::nullopt);
    // HTTP/1.0 is accepted without a Host header, unlike the HTTP/1.1 case that follows.
    EXPECT_EQ(parsed("HEAD / HTTP/1.0\r\n\r\n").method, "HEAD");
}

TEST(LanHttpRequestTest, StrictParsing) {
    struct Case {
        const char *text;
        Status status;
    };
    // Each case pairs a whole input with the status it must give. A head with no blank line yet,
    // or one ending in a lone CR whose LF may still come, is incomplete. Bare LF, bare CR, folded
    // lines, a blank before the colon, control bytes, a repeated Host or Origin in any letter
    // case, and a negative Content-Length are malformed. A repeated Accept header is complete.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n", Status::incomplete},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", Status::complete},
        {"GET / HTTP/1.1\r\n\r\n", Status::malformed}, // HTTP/1.1 without Host
        {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", Status::malformed},
        {"GET /  HTTP/1.1\r\nHost: x\r\n\r\n", Status::malformed},        // two spaces
        {"GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n", Status::malformed}, // absolute form
        {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", Status::malformed},
        {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", Status::malformed},
        {"GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n", Status::malformed},
        {"GET / HTTP/1.1\nHost: x\r\n\r\n", Status::malformed}, // bare LF
        {"GET / HTTP/1.1\nHost: x\n\n", Status::malformed},     // never terminated: refused early
        {"GET / HTTP/1.1\r\nHost: x\r", Status::incomplete},
        {"GET / HTTP/1.1\r\nHost: x\ry: z\r\n\r\n", Status::malformed}, // bare CR
        {"GET / HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", Status::malformed},
        {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", Status::malformed}, // blank before colon
        {"GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", Status::malformed},
        {"GET / HTTP/1.1\r\nHost: x\r\nX: a\x7f\r\n\r\n", Status::malformed},
        {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", Status::malformed},
        {"GET / HTTP/1.1\r\nHost: x\r\nOrigin: a\r\norigin: b\r\n\r\n", Status::malformed},
        {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", Status::malformed},
        {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n", Status::complete},
        {"GET / HTTP/1.1\r\nHost: x\r\nAccept: a\r\nAccept: b\r\n\r\n", Status::complete},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parseHttpRequestHead(QByteArray(c.text)).status, c.status) << c.text;
    }
}

TEST(LanHttpRequestTest, HeadSizeAndHeaderCountAreBounded) {
    // Host plus X-1 up to X-(kMaxRequestHeaders-1) gives exactly kMaxRequestHeaders headers, which
    // is still complete. One more header makes the head malformed, not tooLarge.
    QByteArray many = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 1; i < kMaxRequestHeaders; ++i)
        many += "X-" + QByteArray::number(i) + ": v\r\n";
    EXPECT_EQ(parseHttpRequestHead(many + "\r\n").status, Status::complete);
    EXPECT_EQ(parseHttpRequestHead(many + "X-Last: v\r\n\r\n").status, Status::malformed);

    const QByteArray start = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
    const QByteArray end = "\r\n\r\n";
    // start is 28 bytes and end is 4, so fits carries kMaxRequestHeadBytes-32 'a' bytes and is
    // exactly the limit long. That shows the byte limit is inclusive; over is one byte longer.
    const QByteArray fits = start + QByteArray(kMaxRequestHeadBytes - start.size() - end.size(), 'a') + end;
    EXPECT_EQ(parseHttpRequestHead(fits).status, Status::complete);
    const QByteArray over = start + QByteArray(kMaxRequestHeadBytes - start.size() - end.size() + 1, 'a') + end;
    EXPECT_EQ(parseHttpRequestHead(over).status, Status::tooLarge);
    // Unterminated input that reaches the limit is already tooLarge, while one byte less is still
    // incomplete. A reader can therefore stop buffering at the limit without waiting for a blank
    // line.
    EXPECT_EQ(parseHttpRequestHead(QByteArray(kMaxRequestHeadBytes, 'a')).status, Status::tooLarge);
    EXPECT_EQ(parseHttpRequestHead(QByteArray(kMaxRequestHeadBytes - 1, 'a')).status, Status::incomplete);
}

TEST(LanHttpRequestTest, RecognisesWebSocketUpgrades) {
    // Each spoiled case changes one thing: the method, the version, the Upgrade token, the
    // Connection token, the WebSocket version, the key (padding removed, or non-base64
    // characters), or an added body header. Every result still parses as complete but must not
    // count as an upgrade.
    EXPECT_TRUE(isWebSocketUpgrade(parsed(kUpgrade)));
    struct Case {
        const char *from;
        const char *to;
    };
    const Case spoiled[] = {
        {"GET /zorim", "POST /zorim"},
        {"HTTP/1.1\r\nHost", "HTTP/1.0\r\nHost"},
        {"Upgrade: websocket", "Upgrade: h2c"},
        {"keep-alive, Upgrade", "keep-alive"},
        {"Version: 13", "Version: 8"},
        {"dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25jZQ"},
        {"dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25jZQ!!"},
        {"Version: 13\r\n", "Version: 13\r\nContent-Length: 4\r\n"},
        {"Version: 13\r\n", "Version: 13\r\nTransfer-Encoding: chunked\r\n"},
    };
    for (const auto &c : spoiled) {
        QByteArray text = kUpgrade;
        text.replace(c.from, c.to);
        EXPECT_FALSE(isWebSocketUpgrade(parsed(text))) << c.to;
    }
    QByteArray caseless = kUpgrade;
    // Header names and the Upgrade and Connection tokens are compared without regard to letter
    // case.
    caseless.replace("Upgrade: websocket", "upgrade: WebSocket").replace("keep-alive, Upgrade", "UPGRADE");
    EXPECT_TRUE(isWebSocketUpgrade(parsed(caseless)));
}

TEST(LanHttpRequestTest, FormatsClosingAnswers) {
    // Both expected answers carry Content-Length and Connection: close, and any headers passed in
    // come before Content-Length.
    EXPECT_EQ(formatHttpResponse(404, {}, {}, true),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(formatHttpResponse(200, {{"Content-Type", "text/css"}}, "abc", false),
              "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
}
