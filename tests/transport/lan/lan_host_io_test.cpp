/*
 * Tests LanHost, which serves files over HTTP and hands upgraded WebSockets to a callback. Each
 * test starts a host on port 0 with a ManualClock, a fixture content source and a SocketSink. Some
 * tests call route() directly to check routing, origin policy and the per-address upgrade rate.
 * Others use raw QTcpSocket exchanges, QWebSocket or an external curl process, each awaited
 * through netWait on the same event loop the host runs on. Timeouts and rate windows move only
 * when the test advances the clock, so no test sleeps for them.
 */
#include <QHostAddress>
#include <QNetworkRequest>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorowebsocket.h>

#include "core/errors.h"
#include "lan/lan_host_io.h"
#include "await_task.h"

#include <sys/resource.h>

using namespace zorim;
using namespace std::chrono_literals;

namespace {

// Every wait on the network has a hard bound, so a lost answer fails the test instead of hanging it.
template <typename T> T netWait(QCoro::Task<T> task) {
    // Twenty seconds sits above every inner wait used below (5 to 15 seconds), so an inner timeout
    // reports first.
    return test::awaitTask(std::move(task), std::chrono::milliseconds(20s));
}

// The standard upgrade headers with a fixed key and version 13. Tests add an Origin or other
// headers after them.
const QByteArray kUpgradeHeaders = "Upgrade: websocket\r\n"
                                   "Connection: Upgrade\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                   "Sec-WebSocket-Version: 13\r\n";

QByteArray upgradeRequest(const QByteArray &extraHeaders = {}) {
    // No Origin header is sent unless extraHeaders adds one. The routing table shows that a
    // missing Origin is accepted.
    return "GET /zorim/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgradeHeaders + extraHeaders + "\r\n";
}

HttpRequestHead head(const QByteArray &text) {
    // When the text does not parse as a complete head, the test records a failure and returns
    // whatever head the parser gave.
    auto parsed = parseHttpRequestHead(text);
    EXPECT_EQ(parsed.status, HttpHeadParse::Status::complete);
    return parsed.head;
}

// Serves two files and fails on one path.
LanContentSource fixtureContent() {
    // "/" and "/zorim/v1" give HTML, and "/app.js" gives a 10-byte body. "/broken" throws, which
    // the host answers with 503, and any other path yields nullopt, which becomes 404.
    return [](QString uri) -> QCoro::Task<std::optional<LanContent>> {
        if (uri == u"/" || uri == u"/zorim/v1") co_return LanContent{"<html>hi</html>", "text/html; charset=utf-8"};
        if (uri == u"/app.js") co_return LanContent{"let x = 1;", "application/javascript"};
        if (uri == u"/broken") throw std::runtime_error("broken content");
        co_return std::nullopt;
    };
}

// Keeps every upgraded WebSocket the host hands over.
struct SocketSink {
    // Each handed-over socket is owned here through unique_ptr, so the test decides when it is
    // destroyed. Each test declares the sink before its host, so the sink outlives the callback
    // that captures it.
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    QStringList peers;
    bool closeAtOnce = false;

    LanHost::SocketCallback callback() {
        // When closeAtOnce is set, the socket closes right after the 101, so curl and headStatus
        // clients see the connection end.
        return [this](QWebSocket *socket, QString peer) {
            peers << peer;
            if (closeAtOnce) socket->close();
            sockets.emplace_back(socket);
        };
    }
};

LanHostOptions loopbackOnly(std::vector<LanInterface> interfaces = {}) {
    LanHostOptions options;
    // The vector is captured by copy, so the host always sees the same list; empty by default.
    options.interfaces = [interfaces]() { return interfaces; };
    return options;
}

struct Answer {
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// The status is the second space-separated token of the first line, so "HTTP/1.1 404 Not Found"
// gives 404. With no blank line the whole input is the head and the body is empty. With no space
// the status stays 0.
Answer parseAnswer(const QByteArray &raw) {
    Answer answer;
    const auto end = raw.indexOf("\r\n\r\n");
    answer.head = end < 0 ? raw : raw.first(end);
    answer.body = end < 0 ? QByteArray() : raw.mid(end + 4);
    const auto parts = answer.head.split(' ');
    if (parts.size() > 1) answer.status = parts[1].toInt();
    return answer;
}

// Sends raw bytes and reads until the host closes the connection.
QCoro::Task<Answer> rawRequest(QString address, quint16 port, QByteArray request) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(address), port);
    // A connection failure throws, which netWait turns into a test failure.
    if (!co_await qCoro(socket).waitForConnected(5000)) throw std::runtime_error("connect failed");
    socket.write(request);
    // The host closes after each plain answer, so waiting for the disconnect collects the whole
    // answer. The result of the wait is ignored, and whatever has arrived is parsed.
    co_await qCoro(socket).waitForDisconnected(10000);
    co_return parseAnswer(socket.readAll());
}

// Whether a connection is accepted; a refusal answers at once.
QCoro::Task<bool> canConnect(QString address, quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(address), port);
    // A refused connection moves straight to Unconnected and a listener moves to Connected. If
    // five seconds pass with no state change, the answer is false.
    while (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState) {
        if (!co_await qCoro(&socket, &QTcpSocket::stateChanged, 5s)) co_return false;
    }
    co_return socket.state() == QAbstractSocket::ConnectedState;
}

// A raw connection from a chosen loopback source address (the whole of 127/8 reaches loopback).
std::unique_ptr<QTcpSocket> connectFrom(const QString &source, quint16 port) {
    auto socket = std::make_unique<QTcpSocket>();
    // Binding first makes the host see this source as the peer address, which is what the
    // per-address caps and the foreign-peer hook test against.
    socket->bind(QHostAddress(source));
    socket->connectToHost(QHostAddress("127.0.0.1"), port);
    EXPECT_TRUE(netWait(qCoro(*socket).waitForConnected(5000))) << source.toStdString();
    return socket;
}

// Sends a request and gives the status of the answer head, without waiting for the connection to end.
int headStatus(quint16 port, const QByteArray &request) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress("127.0.0.1"), port);
    // The result is -1 when the connection fails and 0 when no head arrives.
    if (!netWait(qCoro(socket).waitForConnected(5000))) return -1;
    socket.write(request);
    QByteArray received;
    // Reading stops at the end of the head because a 101 keeps the connection open.
    while (!received.contains("\r\n\r\n")) {
        if (!netWait(qCoro(socket).waitForReadyRead(5000))) break;
        received += socket.readAll();
    }
    return parseAnswer(received).status;
}

struct CurlResult {
    int exitCode = -1;
    QByteArray out;
};

// Runs curl against the host; the host answers from this same event loop.
QCoro::Task<CurlResult> curl(QStringList arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // --noproxy keeps curl from sending loopback traffic through an environment proxy. --max-time
    // of 10 seconds ends curl before the 15-second finish wait. The process runs outside this
    // thread while the coroutine yields, so the host can answer.
    process.start(QStringLiteral("curl"), QStringList{"--silent", "--max-time", "10", "--noproxy", "*"} + arguments);
    if (!co_await qCoro(process).waitForStarted(10s)) throw std::runtime_error("curl did not start");
    if (!co_await qCoro(process).waitForFinished(15s)) throw std::runtime_error("curl did not finish");
    co_return CurlResult{process.exitCode(), process.readAllStandardOutput()};
}

QString url(quint16 port, const char *path) {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
}

} // namespace

TEST(LanHostTest, RoutesRequestsByPeerOriginAndPath) {
    // The peer check comes first: a public or empty peer is forbidden even for a plain GET. An
    // upgrade needs both the /zorim/v1 path and the upgrade headers. An Origin, if present, must
    // pass isAllowedUpgradeOrigin.
    ManualClock clock;
    SocketSink sink;
    auto host = LanHost::start(sink.callback(), fixtureContent(), 0, clock, loopbackOnly());
    using Route = LanHost::Route;
    struct Case {
        const char *peer;
        QByteArray request;
        Route route;
    };
    const Case cases[] = {
        {"8.8.8.8", upgradeRequest(), Route::forbidden},
        {"8.8.8.8", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Route::forbidden},
        {"172.32.0.5", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Route::forbidden},
        {"", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Route::forbidden},
        {"172.31.255.254", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Route::content},
        {"192.168.1.9", upgradeRequest(), Route::upgrade},
        {"192.168.1.9", upgradeRequest("Origin: http://192.168.1.20:8080\r\n"), Route::upgrade},
        {"192.168.1.9", upgradeRequest("Origin: http://localhost\r\n"), Route::forbidden},
        {"192.168.1.9", upgradeRequest("Origin: http://192.168.1.20/app\r\n"), Route::forbidden},
        {"192.168.1.9", upgradeRequest("Origin: ftp://192.168.1.20\r\n"), Route::forbidden},
        {"192.168.1.9", upgradeRequest("Origin: not a url\r\n"), Route::forbidden},
        // Without upgrade headers the WebSocket path is just another file.
        {"192.168.1.9", "GET /zorim/v1 HTTP/1.1\r\nHost: x\r\n\r\n", Route::content},
        {"192.168.1.9", "GET /other HTTP/1.1\r\nHost: x\r\n" + kUpgradeHeaders + "\r\n", Route::content},
    };
    for (const auto &c : cases)
        EXPECT_EQ(host->route(c.peer, head(c.request)), c.route) << c.peer << " " << c.request.toStdString();
}

TEST(LanHostTest, UpgradeRateIsCountedPerAddress) {
    ManualClock clock;
    SocketSink sink;
    auto host = LanHost::start(sink.callback(), fixtureContent(), 0, clock, loopbackOnly());
    const auto request = head(upgradeRequest());
    // Twelve upgrades per address fit in one window and the thirteenth is rate-limited. Other
    // addresses keep their own count, and a forbidden origin uses no quota.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(host->route("10.0.0.7", request), LanHost::Route::upgrade);
    EXPECT_EQ(host->route("10.0.0.7", request), LanHost::Route::rateLimited);
    EXPECT_EQ(host->route("10.0.0.8", request), LanHost::Route::upgrade);
    // Refused for a foreign origin: not counted.
    EXPECT_EQ(host->route("10.0.0.9", head(upgradeRequest("Origin: http://example.com\r\n"))),
              LanHost::Route::forbidden);
    // Sixty seconds and one microsecond later, the earlier upgrades no longer count against
    // 10.0.0.7.
    clock.advance(60s + 1us);
    EXPECT_EQ(host->route("10.0.0.7", request), LanHost::Route::upgrade);
}

TEST(LanHostTest, BindsLoopbackAndPrivateAddressesOfLanInterfaces) {
    std::vector<LanInterface> interfaces = {
        {"Wi-Fi", {"127.0.0.2", "8.8.8.8"}},
        {"Tailscale", {"127.0.0.3"}},
        {"My OpenVPN Adapter", {"127.0.0.4"}},
        {"Ethernet", {"127.0.0.2", "127.0.0.5", "10.255.255.254"}}, // duplicate; the last is not on this host
    };
    auto current = std::make_shared<std::vector<LanInterface>>(interfaces);
    SocketSink sink;
    ManualClock clock;
    LanHostOptions options;
    // The shared vector lets the test change the interfaces after start; the lambda reads it on
    // each call.
    options.interfaces = [current]() { return *current; };
    auto host = LanHost::start(sink.callback(), fixtureContent(), 0, clock, options);
    EXPECT_EQ(host->boundAddresses(), QStringList({"127.0.0.1", "127.0.0.2", "127.0.0.5"}));
    ASSERT_NE(host->port(), 0);
    // Every address shares the port chosen for 127.0.0.1, and loopback addresses are never listed.
    for (const char *address : {"127.0.0.1", "127.0.0.2", "127.0.0.5"}) {
        EXPECT_TRUE(netWait(canConnect(address, host->port()))) << address;
    }
    EXPECT_FALSE(netWait(canConnect("127.0.0.3", host->port())));
    // All bound addresses are loopback, so none is offered.
    EXPECT_EQ(host->addresses(), QStringList());

    // Each call for the addresses follows interface changes.
    *current = {{"Wi-Fi", {"127.0.0.6"}}};
    EXPECT_EQ(host->addresses(), QStringList());
    EXPECT_EQ(host->boundAddresses(), QStringList({"127.0.0.1", "127.0.0.6"}));
    EXPECT_FALSE(netWait(canConnect("127.0.0.2", host->port())));
    EXPECT_TRUE(netWait(canConnect("127.0.0.6", host->port())));

    host->close();
    EXPECT_TRUE(host->isClosed());
    EXPECT_EQ(host->boundAddresses(), QStringList());
    EXPECT_EQ(host->addresses(), QStringList()); // a closed host never binds again
    EXPECT_FALSE(netWait(canConnect("127.0.0.1", host->port())));
}

TEST(LanHostTest, WebSocketUrls) {
    EXPECT_EQ(lanWebSocketUrl("192.168.1.10", 45821), "ws://192.168.1.10:45821/zorim/v1");
    // An IPv6 host is bracketed so that its colons are not read as the port separator.
    EXPECT_EQ(lanWebSocketUrl("fd00::1", 45821), "ws://[fd00::1]:45821/zorim/v1");
}

TEST(LanHostTest, StartFailsWhenLoopbackPortIsTaken) {
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress("127.0.0.1"), 0));
    SocketSink sink;
    ManualClock clock;
    try {
        // The loopback listener is required, so a taken port makes start throw instead of picking
        // another port.
        LanHost::start(sink.callback(), fixtureContent(), occupant.serverPort(), clock, loopbackOnly());
        FAIL() << "expected a state error";
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "Local host port unavailable");
    }
}

TEST(LanHostTest, AnswersPlainRequests) {
    ManualClock clock;
    SocketSink sink;
    auto host = LanHost::start(sink.callback(), fixtureContent(), 0, clock, loopbackOnly());
    const quint16 port = host->port();

    auto get = netWait(rawRequest("127.0.0.1", port, "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(get.status, 200);
    // Each header is in a fixed order and ends with Connection: close. Content-Length 10 is the
    // length of "let x = 1;". HEAD gives the same head and an empty body.
    EXPECT_EQ(get.head, "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nX-Content-Type-Options: nosniff\r\n"
                        "Cache-Control: no-cache\r\nContent-Length: 10\r\nConnection: close");
    EXPECT_EQ(get.body, "let x = 1;");
    auto headAnswer = netWait(rawRequest("127.0.0.1", port, "HEAD /app.js HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(headAnswer.head, get.head);
    EXPECT_EQ(headAnswer.body, "");

    struct Case {
        QByteArray request;
        int status;
    };
    // POST is answered like a missing file. A missing Host header, or lines ending in bare LF,
    // give 400. One header of kMaxRequestHeadBytes bytes alone exceeds the head limit, which gives
    // 431. A foreign or shorthand Origin gives 403.
    const Case cases[] = {
        {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"POST /app.js HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 404},
        {"GET /broken HTTP/1.1\r\nHost: x\r\n\r\n", 503},
        {"GET /zorim/v1 HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"GET / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\nHost: x\n\n", 400},
        {"GET / HTTP/1.1\r\nHost: x\r\nX: " + QByteArray(kMaxRequestHeadBytes, 'a') + "\r\n\r\n", 431},
        {upgradeRequest("Origin: http://example.com\r\n"), 403},
        // Shorthand hosts are not rewritten into private addresses.
        {upgradeRequest("Origin: http://127.1\r\n"), 403},
        {upgradeRequest("Origin: http://2130706433\r\n"), 403},
        {upgradeRequest("Origin: http://0x7f.0.0.1\r\n"), 403},
    };
    for (const auto &c : cases) {
        const auto answer = netWait(rawRequest("127.0.0.1", port, c.request));
        EXPECT_EQ(answer.status, c.status) << c.request.left(60).toStdString();
        if (c.status != 200) {
            EXPECT_TRUE(answer.head.contains("Content-Length: 0")) << answer.head.toStdString();
        }
    }
    // None of these requests reached the upgrade, so the callback never ran.
    EXPECT_TRUE(sink.sockets.empty());
}

TEST(LanHostTest, WithoutContentSourceEveryFileIsMissing) {
    ManualClock clock;
    SocketSink sink;
    // With no content source every path is 404, even "/".
    auto host = LanHost::start(sink.callback(), nullptr, 0, clock, loopbackOnly());
    EXPECT_EQ(netWait(rawRequest("127.0.0.1", host->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n")).status, 404);
}

TEST(LanHostTest, UnfinishedRequestIsCutAfterEightSeconds) {
    ManualClock clock;
    SocketSink sink;
    auto host = LanHost::start(sink.callback(), fixtureContent(), 0, clock, loopbackOnly());
    QTcpSocket slow;
    slow.connectToHost(QHostAddress("127.0.0.1"), host->port());
    ASSERT_TRUE(netWait(qCoro(slow).waitForConnected(5000)));
    slow.write("GET / HTTP/1.1\r\nHost: x\r\n");
    // A full exchange on a second connection ensures the host has accepted the first.
    EXPECT_EQ(netWait(rawRequest("127.0.0.1", host->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n")).status, 200);
    // The request timeout runs on the ManualClock, so seven seconds leave the half-sent request
    // open and the eighth second cuts it. The host writes no answer to the cut connection.
    clock.advance(7s);
    EXPECT_EQ(slow.state(), QAbstractSocket::ConnectedState);
    clock.advance(1s);
    EXPECT_TRUE(netWait(qCoro(slow).waitForDisconnected(5000)));
    EXPECT_EQ(slow.readAll(), "");
}

TEST(LanHostTest, UpgradedWebSocketReachesTheCallbackAndOutlivesTheHost) {
    ManualClock clock;
    SocketSink sink;
    auto host = LanHost::start(sink.callback(), fixtureContent(), 0, clock, loopbackOnly());
    QWebSocket client;
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/zorim/v1").arg(host->port())));
    // A private origin with a port is allowed, and the callback receives the peer as a bare
    // address.
    request.setRawHeader("Origin", "http://127.0.0.1:9000");
    ASSERT_TRUE(netWait(qCoro(client).open(request, 5s)));
    ASSERT_EQ(sink.sockets.size(), 1u);
    EXPECT_EQ(sink.peers, QStringList({"127.0.0.1"}));
    QWebSocket *server = sink.sockets.front().get();

    // Stopping the host leaves admitted WebSockets open.
    host->close();
    client.sendBinaryMessage(QByteArray("\x00\x01ping", 6));
    const auto received = netWait(qCoro(server, &QWebSocket::binaryMessageReceived, 5s));
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, QByteArray("\x00\x01ping", 6));
    server->sendBinaryMessage("pong");
    const auto answered = netWait(qCoro(&client, &QWebSocket::binaryMessageReceived, 5s));
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, "pong");
    // The host is destroyed before the sockets it handed over, and the server socket is destroyed
    // before the client.
    host.reset();
    sink.sockets.clear();
}

// A real HTTP client from outside the process.
TEST(LanHostTest, AnswersCurl) {
    ManualClock clock;
    SocketSink sink;
    sink.closeAtOnce = true; // lets curl finish after its 101
    auto host = LanHost::start(sink.callback(), fixtureContent(), 0, clock, loopbackOnly());
    const quint16 port = host->port();

    // --dump-header - writes the head and then the body to standard output, so the whole answer
    // can be checked as one text.
    const auto get = netWait(curl({"--dump-header", "-", url(port, "/")}));
    ASSERT_EQ(get.exitCode, 0);
    const QString getText = QString::fromUtf8(get.out);
    EXPECT_TRUE(getText.startsWith("HTTP/1.1 200 OK\r\n")) << getText.toStdString();
    EXPECT_TRUE(getText.contains("Content-Type: text/html; charset=utf-8\r\n"));
    EXPECT_TRUE(getText.contains("X-Content-Type-Options: nosniff\r\n"));
    EXPECT_TRUE(getText.contains("Cache-Control: no-cache\r\n"));
    EXPECT_TRUE(getText.endsWith("\r\n\r\n<html>hi</html>"));

    const auto headAnswer = netWait(curl({"--head", url(port, "/app.js")}));
    ASSERT_EQ(headAnswer.exitCode, 0);
    const QString headText = QString::fromUtf8(headAnswer.out);
    EXPECT_TRUE(headText.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(headText.contains("Content-Length: 10\r\n"));
    EXPECT_TRUE(headText.contains("X-Content-Type-Options: nosniff\r\n"));
    EXPECT_TRUE(headText.endsWith("\r\n\r\n")) << headText.toStdString();

    auto status = [&](QStringList arguments) {
        // Only the status code reaches standard output; the body goes to /dev/null.
        const auto result =
            netWait(curl(QStringList{"--output", "/dev/null", "--write-out", "%{http_code}"} + arguments));
        return result.out.toInt();
    };
    EXPECT_EQ(status({url(port, "/missing")}), 404);
    EXPECT_EQ(status({"--request", "POST", url(port, "/app.js")}), 404);
    EXPECT_EQ(status({url(port, "/broken")}), 503);

    const QStringList upgrade = {"--header",
                                 "Connection: Upgrade",
                                 "--header",
                                 "Upgrade: websocket",
                                 "--header",
                                 "Sec-WebSocket-Version: 13",
                                 "--header",
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                 url(port, "/zorim/v1")};
    // The foreign origin is refused with 403 and uses no quota, so twelve 101s still follow. The
    // thirteenth gives 429, and the sink keeps exactly the twelve admitted sockets.
    EXPECT_EQ(status(QStringList{"--header", "Origin: http://evil.example"} + upgrade), 403);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(status(upgrade), 101) << i;
    EXPECT_EQ(status(upgrade), 429);
    EXPECT_EQ(sink.sockets.size(), 12u);
    // After the window passes, one more upgrade is admitted, which makes thirteen sockets.
    clock.advance(60s + 1us);
    EXPECT_EQ(status(upgrade), 101);
    EXPECT_EQ(sink.sockets.size(), 13u);
}

TEST(LanHostTest, OversizedFrameIsRefusedAtItsHeader) {
    ManualClock clock;
    SocketSink sink;
    auto host = LanHost::start(sink.callback(), fixtureContent(), 0, clock, loopbackOnly());
    QTcpSocket client;
    client.connectToHost(QHostAddress("127.0.0.1"), host->port());
    ASSERT_TRUE(netWait(qCoro(client).waitForConnected(5000)));
    client.write(upgradeRequest());
    QByteArray received;
    while (!received.contains("\r\n\r\n")) {
        ASSERT_TRUE(netWait(qCoro(client).waitForReadyRead(5000)));
        received += client.readAll();
    }
    ASSERT_TRUE(received.startsWith("HTTP/1.1 101 ")) << received.toStdString();
    received = received.mid(received.indexOf("\r\n\r\n") + 4);

    // A masked binary frame that declares 1 GiB, followed by only a little of it.
    QByteArray frame("\x82\xff", 2);
    const quint64 declared = quint64(1) << 30;
    for (int i = 7; i >= 0; --i)
        frame += char((declared >> (8 * i)) & 0xff);
    // Four mask bytes, then 64 bytes of a payload that claims 2^30 bytes.
    frame += QByteArray("\x01\x02\x03\x04", 4) + QByteArray(64, 'x');
    client.write(frame);
    // Refused at the header with 1009 (too big), without waiting for the gigabyte.
    while (received.size() < 4) {
        ASSERT_TRUE(netWait(qCoro(client).waitForReadyRead(5000))) << "no close frame";
        received += client.readAll();
    }
    // 0x88 marks a final close frame. Bytes 2 and 3 hold its close code, big-endian, after the
    // unmasked length byte.
    EXPECT_EQ(quint8(received[0]), 0x88);
    EXPECT_EQ((quint8(received[2]) << 8) | quint8(received[3]), 1009);
}

TEST(LanHostTest, OpenConnectionsAreCappedInAllAndPerAddress) {
    ManualClock clock;
    SocketSink sink;
    LanHostOptions options = loopbackOnly();
    options.maxConnections = 4;
    options.maxConnectionsPerAddress = 2;
    auto host = LanHost::start(sink.callback(), fixtureContent(), 0, clock, options);
    const quint16 port = host->port();
    const QByteArray get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

    std::vector<std::unique_ptr<QTcpSocket>> idle;
    idle.push_back(connectFrom("127.0.0.2", port));
    idle.push_back(connectFrom("127.0.0.2", port));
    // A third connection from the same address is cut at once, with no answer; others are served.
    auto third = connectFrom("127.0.0.2", port);
    // The third may already be unconnected by the time it is checked, or it may close shortly
    // after. Either way it gets no bytes.
    EXPECT_TRUE(third->state() == QAbstractSocket::UnconnectedState ||
                netWait(qCoro(*third).waitForDisconnected(5000)));
    EXPECT_EQ(third->readAll(), "");
    auto served = connectFrom("127.0.0.3", port);
    served->write(get);
    EXPECT_TRUE(netWait(qCoro(*served).waitForDisconnected(5000)));
    EXPECT_EQ(parseAnswer(served->readAll()).status, 200);

    // At the cap in all the host stops accepting: a request waits in the queue, not in a descriptor,
    // until a place is free.
    idle.push_back(connectFrom("127.0.0.3", port));
    idle.push_back(connectFrom("127.0.0.4", port));
    auto waiting = connectFrom("127.0.0.5", port);
    waiting->write(get);
    EXPECT_FALSE(netWait(qCoro(*waiting).waitForReadyRead(300)));
    EXPECT_EQ(host->openConnections(), 4);
    // Cutting the four idle connections frees places, so the waiting connection is accepted and
    // served. The count then drops back to 0.
    clock.advance(LanHost::kRequestTimeout); // the idle connections are cut
    EXPECT_TRUE(netWait(qCoro(*waiting).waitForDisconnected(5000)));
    EXPECT_EQ(parseAnswer(waiting->readAll()).status, 200);
    for (const auto &socket : idle)
        EXPECT_TRUE(socket->state() == QAbstractSocket::UnconnectedState ||
                    netWait(qCoro(*socket).waitForDisconnected(5000)));
    EXPECT_EQ(host->openConnections(), 0);
}

TEST(LanHostTest, ForeignPeerIsRefusedAtAccept) {
    ManualClock clock;
    SocketSink sink;
    LanHostOptions options = loopbackOnly();
    // 127.0.0.9 stands in for an address outside the local network.
    options.isPrivatePeer = [](const QString &address) { return address != u"127.0.0.9"; };
    auto host = LanHost::start(sink.callback(), fixtureContent(), 0, clock, options);
    // It sends nothing: the 403 does not wait for a request head.
    auto foreign = connectFrom("127.0.0.9", host->port());
    EXPECT_TRUE(netWait(qCoro(*foreign).waitForDisconnected(5000)));
    const Answer answer = parseAnswer(foreign->readAll());
    EXPECT_EQ(answer.status, 403);
    EXPECT_TRUE(answer.head.contains("Content-Length: 0")) << answer.head.toStdString();
    // route() applies the same hook, so a request head from this peer is forbidden as well.
    EXPECT_EQ(host->route("127.0.0.9", head(upgradeRequest())), LanHost::Route::forbidden);
    // Other loopback peers are still served.
    EXPECT_EQ(netWait(rawRequest("127.0.0.1", host->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n")).status, 200);
}

TEST(LanHostTest, UpgradeHeadsTheWebSocketLayerWouldDropGetA400) {
    ManualClock clock;
    SocketSink sink;
    sink.closeAtOnce = true;
    auto host = LanHost::start(sink.callback(), fixtureContent(), 0, clock, loopbackOnly());
    const QByteArray keyAndVersion = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    struct Case {
        QByteArray headers;
        int status;
    };
    // Upgrade must be the single token websocket, in any case, so a list or another protocol is
    // refused. Host must be present and must not contain a space. A list in Connection is
    // accepted. Only the last two cases are admitted, which leaves two sockets.
    const Case cases[] = {
        {"Host: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket, h2c\r\n", 400},
        {"Host: x\r\nConnection: Upgrade\r\nUpgrade: h2c, websocket\r\n", 400},
        {"Host:\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n", 400},
        {"Host: a b\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n", 400},
        {"Host: x\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n", 400},
        // A list in "Connection" is read by both, as browsers send it.
        {"Host: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n", 101},
        {"Host: 127.0.0.1:45821\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n", 101},
    };
    for (const auto &c : cases) {
        const QByteArray request = "GET /zorim/v1 HTTP/1.1\r\n" + c.headers + keyAndVersion + "\r\n";
        EXPECT_EQ(headStatus(host->port(), request), c.status) << c.headers.toStdString();
    }
    EXPECT_EQ(sink.sockets.size(), 2u);

    // Refused heads are not counted against the upgrade rate.
    const auto bad = head("GET /zorim/v1 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket, h2c\r\n" +
                          keyAndVersion + "\r\n");
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(host->route("10.0.0.7", bad), LanHost::Route::badRequest);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(host->route("10.0.0.7", head(upgradeRequest())), LanHost::Route::upgrade) << i;
}

TEST(LanHostTest, ManyTrackedAddressesDoNotLockANewPeerOut) {
    ManualClock clock;
    SocketSink sink;
    sink.closeAtOnce = true;
    auto host = LanHost::start(sink.callback(), fixtureContent(), 0, clock, loopbackOnly());
    const auto request = head(upgradeRequest());
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(host->route(QStringLiteral("10.1.%1.%2").arg(i / 256).arg(i % 256), request), LanHost::Route::upgrade)
            << i;
    }
    EXPECT_EQ(headStatus(host->port(), upgradeRequest()), 101);
}

TEST(LanHostTest, RaisesTheSoftDescriptorLimit) {
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    // A hard limit below 1024 leaves no room to lower the soft limit to 512 and raise it again.
    if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 1024) GTEST_SKIP() << "hard limit too low";
    rlimit lowered = original;
    lowered.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The target is capped at the hard limit. For example, a hard limit of 2048 gives 2048, and an
    // unlimited one gives 4096.
    const rlim_t expected = original.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(original.rlim_max, 4096);
    EXPECT_EQ(raiseFileDescriptorLimit(4096), expected);
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, expected);
    // Never lowered.
    EXPECT_EQ(raiseFileDescriptorLimit(600), expected);
    // The original limits are restored so that later tests run under them.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
}
