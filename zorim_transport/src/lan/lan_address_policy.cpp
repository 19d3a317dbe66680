/*
 * Decides, by reading the text alone and never resolving names, which addresses, interface names
 * and WebSocket origins count as the local network. `isPrivateLanAddress` strips an IPv6 zone,
 * classifies IPv6 by prefix, and parses IPv4 as a strict dotted quad through `ipv4Part`.
 * `privateLanBindAddress` and `isAllowedUpgradeOrigin` both pass their host through it, so
 * changing that test changes both which addresses are bound and which origins are admitted.
 */
#include "lan/lan_address_policy.h"

#include <QRegularExpression>
#include <QStringList>

namespace zorim {

namespace {

// An IPv4 part: one to three decimal digits, 0 to 255.
std::optional<int> ipv4Part(const QString &part) {
    // At most three digits, so the value cannot overflow. Leading zeros are read as decimal: "010"
    // is 10.
    if (part.isEmpty() || part.size() > 3) return std::nullopt;
    int value = 0;
    for (const QChar c : part) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    if (value > 255) return std::nullopt;
    return value;
}

} // namespace

bool isPrivateLanAddress(const QString &address) {
    QString text = address.toLower();
    // A zone suffix goes first: "fe80::1%eth0" becomes "fe80::1", which is then not private
    // because it lacks the fc or fd prefix.
    if (const auto zone = text.indexOf(u'%'); zone >= 0) text.truncate(zone);
    if (text == u"::1") return true;
    if (text.contains(u':')) return text.startsWith(u"fc") || text.startsWith(u"fd");

    const QStringList parts = text.split(u'.');
    // "10.0.0" and "10.0.0.1.5" fail here; host names fail here or in `ipv4Part`.
    if (parts.size() != 4) return false;
    int numbers[4];
    for (int i = 0; i < 4; ++i) {
        const auto part = ipv4Part(parts[i]);
        if (!part) return false;
        numbers[i] = *part;
    }
    const int a = numbers[0];
    const int b = numbers[1];
    return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 169 && b == 254) || (a == 192 && b == 168);
}

bool isLanInterface(const QString &name) {
    // The first group matches only at the start of the name and the second anywhere, ignoring
    // case. So "tun0" and "MyVPN" are excluded and "eth0" passes. The pattern is compiled once.
    static const QRegularExpression excluded(
        QStringLiteral("^(rmnet|pdp_ip|wwan|ccmni|tun|utun|tap|ppp|wg|ipsec|tailscale|docker|veth)"
                       "|wireguard|openvpn|vpn|tunnel|zerotier|hamachi|anyconnect"),
        QRegularExpression::CaseInsensitiveOption);
    return !excluded.match(name).hasMatch();
}

std::optional<QString> privateLanBindAddress(const QString &address) {
    QString bare = address;
    // The zone is cut here too, so the returned address carries no zone and can be passed straight
    // to a bind.
    if (const auto zone = bare.indexOf(u'%'); zone >= 0) bare.truncate(zone);
    if (!isPrivateLanAddress(bare)) return std::nullopt;
    return bare;
}

bool isAllowedUpgradeOrigin(const QString &origin) {
    // Read as written: a URL parser would turn shorthand hosts such as "127.1", "2130706433" or
    // "0x7f.0.0.1" into dotted addresses that then pass the private-address test.
    const qsizetype schemeEnd = origin.indexOf(QStringLiteral("://"));
    // Without "://" there is no scheme to check, so the origin is refused.
    if (schemeEnd < 0) return false;
    const QString scheme = origin.first(schemeEnd).toLower();
    if (scheme != u"http" && scheme != u"https") return false;
    const QString rest = origin.sliced(schemeEnd + 3);
    qsizetype authorityEnd = rest.size();
    // The authority runs up to the first '/', '?' or '#'; everything after it is the tail.
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const QChar c = rest[i];
        if (c == u'/' || c == u'?' || c == u'#') {
            authorityEnd = i;
            break;
        }
    }
    const QString authority = rest.first(authorityEnd);
    const QString tail = rest.sliced(authorityEnd);
    if (!tail.isEmpty() && tail != u"/") return false; // a path, a query or a fragment
    if (authority.contains(u'@')) return false;

    QString host;
    QString port;
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0) return false;
        host = authority.sliced(1, close - 1);
        const QString after = authority.sliced(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(u':')) return false;
            port = after.sliced(1);
        }
        if (!host.contains(u':')) return false;
    } else {
        // Unbracketed text splits at its first colon. Anything after the port, like a second
        // colon, then fails the digit check.
        const qsizetype colon = authority.indexOf(u':');
        host = colon < 0 ? authority : authority.first(colon);
        if (colon >= 0) port = authority.sliced(colon + 1);
        if (host.contains(u':')) return false;
    }
    if (port.size() > 5) return false;
    for (const QChar c : port) {
        if (c < u'0' || c > u'9') return false;
    }
    if (!port.isEmpty() && port.toInt() > 65535) return false;
    return !host.isEmpty() && isPrivateLanAddress(host);
}

} // namespace zorim
