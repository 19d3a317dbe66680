#include "lan/lan_address_policy.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace zorim {

namespace {

// An IPv4 part: one to three decimal digits, 0 to 255.
std::optional<int> ipv4Part(const QString &part) {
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
    if (const auto zone = text.indexOf(u'%'); zone >= 0) text.truncate(zone);
    if (text == u"::1") return true;
    if (text.contains(u':')) return text.startsWith(u"fc") || text.startsWith(u"fd");

    const QStringList parts = text.split(u'.');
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
    static const QRegularExpression excluded(
        QStringLiteral("^(rmnet|pdp_ip|wwan|ccmni|tun|utun|tap|ppp|wg|ipsec|tailscale|docker|veth)"
                       "|wireguard|openvpn|vpn|tunnel|zerotier|hamachi|anyconnect"),
        QRegularExpression::CaseInsensitiveOption);
    return !excluded.match(name).hasMatch();
}

std::optional<QString> privateLanBindAddress(const QString &address) {
    QString bare = address;
    if (const auto zone = bare.indexOf(u'%'); zone >= 0) bare.truncate(zone);
    if (!isPrivateLanAddress(bare)) return std::nullopt;
    return bare;
}

bool isAllowedUpgradeOrigin(const QString &origin) {
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid()) return false;
    const QString scheme = url.scheme();
    if (scheme != u"http" && scheme != u"https") return false;
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) return false;
    const QString path = url.path();
    if (!path.isEmpty() && path != u"/") return false;
    const QString host = url.host();
    return !host.isEmpty() && isPrivateLanAddress(host);
}

} // namespace zorim
