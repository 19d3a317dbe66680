/*
 * Table tests for the LAN address policy functions. isPrivateLanAddress classifies textual IPv4
 * and IPv6 addresses, and privateLanBindAddress drops a zone suffix and refuses non-private
 * addresses. isLanInterface classifies interface names, and isAllowedUpgradeOrigin judges
 * WebSocket Origin values. Each case is converted with QString::fromLatin1, and a failure prints
 * its input.
 */
#include <gtest/gtest.h>

#include "lan/lan_address_policy.h"

using namespace zorim;

// The accepted ranges are 127/8, 10/8, 172.16 to 172.31, 169.254/16, 192.168/16, ::1, and fc00 or
// fd00 in either case. IPv6 link-local fe80, IPv4-mapped IPv6 and all other addresses are refused.
TEST(LanAddressPolicyTest, PrivateAddresses) {
    struct Case {
        const char *address;
        bool isPrivate;
    };
    // Boundary pairs sit on each side of the 172.16–172.31 range and of 169.254 and 192.168.
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"10.0.0.1", true},
        {"172.16.0.1", true},
        {"172.31.255.254", true},
        {"172.15.255.255", false},
        {"172.32.0.5", false},
        {"169.254.3.4", true},
        {"169.253.3.4", false},
        {"192.168.1.10", true},
        {"192.169.1.10", false},
        {"8.8.8.8", false},
        {"::1", true},
        {"fd12:3456::1", true},
        {"FC00::1", true},
        {"fd12::1%eth0", true},
        {"fe80::1", false},
        {"::ffff:192.168.1.2", false},
        {"2001:db8::1", false},
        {"localhost", false},
        {"192.168.1", false},
        {"192.168.1.1.1", false},
        {"192.168.1.256", false},
        {"192.168.-1.1", false},
        {"192.168.+1.1", false},
        {"192.168..1", false},
        {"", false},
        {"10.0.0.1%eth0", true},
        {"0010.0.0.1", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isPrivateLanAddress(QString::fromLatin1(c.address)), c.isPrivate) << c.address;
    }
}

// The zone is stripped from the result. A zoned fe80 address is still refused because it is not
// private.
TEST(LanAddressPolicyTest, BindAddressDropsZoneAndRefusesPublicOnes) {
    EXPECT_EQ(privateLanBindAddress("fd00::5%wlan0"), QString("fd00::5"));
    EXPECT_EQ(privateLanBindAddress("192.168.0.7"), QString("192.168.0.7"));
    EXPECT_EQ(privateLanBindAddress("fe80::1%eth0"), std::nullopt);
    EXPECT_EQ(privateLanBindAddress("203.0.113.9"), std::nullopt);
}

// Names of tunnels, VPNs, mobile data, containers and virtual switches are refused. Matching
// ignores case. Words such as vpn or tunnel are found anywhere in the name, while short prefixes
// such as tun and wg count only at the start.
TEST(LanAddressPolicyTest, LocalNetworkInterfaces) {
    struct Case {
        const char *name;
        bool lan;
    };
    const Case cases[] = {
        {"Wi-Fi", true},
        {"Ethernet", true},
        {"eth0", true},
        {"wlan0", true},
        {"en0", true},
        {"br-lan", true},
        {"Tailscale", false},
        {"tailscale0", false},
        {"My OpenVPN TAP", false},
        {"rmnet_data0", false},
        {"pdp_ip0", false},
        {"wwan0", false},
        {"ccmni1", false},
        {"tun0", false},
        {"utun3", false},
        {"tap1", false},
        {"ppp0", false},
        {"wg0", false},
        {"ipsec0", false},
        {"docker0", false},
        {"veth1234", false},
        {"vEthernet (WSL)", false},
        {"WireGuard Tunnel", false},
        {"ZeroTier One", false},
        {"Hamachi", false},
        {"Cisco AnyConnect", false},
        {"corp-vpn", false},
        {"eth-tunnel", false},
        // The prefix group is anchored at the start only.
        {"mytun0", true},
        {"xwg0", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isLanInterface(QString::fromLatin1(c.name)), c.lan) << c.name;
}

// An origin must use http or https (any case) and a literal private host, with IPv6 in brackets. A
// port may follow if it has at most 65535 and only digits; an empty port is accepted. A single
// trailing slash is allowed, but no path, query, fragment or user info.
TEST(LanAddressPolicyTest, UpgradeOrigins) {
    struct Case {
        const char *origin;
        bool allowed;
    };
    const Case cases[] = {
        {"http://192.168.1.20", true},
        {"http://192.168.1.20:8080", true},
        {"https://10.1.2.3/", true},
        {"http://[fd00::1]:45821", true},
        {"http://localhost", false},
        {"http://example.com", false},
        {"http://8.8.8.8", false},
        {"http://192.168.1.20/app", false},
        {"http://192.168.1.20/?x=1", false},
        {"http://192.168.1.20/#top", false},
        {"ftp://192.168.1.20", false},
        {"http://user@192.168.1.20", false},
        {"http://user:pw@192.168.1.20", false},
        {"null", false},
        {"", false},
        {"http://[::1", false},
        {"http//192.168.1.20", false},
        // The host is read as written: shorthand forms that a URL parser widens to 127.0.0.1 are no
        // private addresses.
        {"http://127.1", false},
        {"http://2130706433", false},
        {"http://0x7f.0.0.1", false},
        {"http://0177.0.0.1", false},
        {"http://%31%32%37.0.0.1", false},
        {"http://127.0.0.1", true},
        {"HTTP://127.0.0.1:80/", true},
        {"http://[::1]", true},
        {"http://[fd00::1]x", false},
        {"http://192.168.1.20:", true},
        {"http://192.168.1.20:99999", false},
        {"http://192.168.1.20:8o", false},
        {"http://fd00::1", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isAllowedUpgradeOrigin(QString::fromLatin1(c.origin)), c.allowed) << c.origin;
    }
}
