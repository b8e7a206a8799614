/*
 * Checks the range selection, the name filter, the host walk and the address helpers against
 * made-up interface lists. The helpers v4() and source_of() build those lists, so the results do
 * not depend on the machine, except for one check at the end that reads the real interfaces.
 * Expected ranges are compared as text, in order.
 */
#include "discovery/lan.hpp"

#include <gtest/gtest.h>

namespace tavlen::discovery {
namespace {

namespace ip = boost::asio::ip;

InterfaceEntry v4(std::string name, const char* address, const char* mask) {
    return {std::move(name), ip::make_address(address), ip::make_address_v4(mask)};
}

// The lambda owns the entries and returns a fresh copy, so the source can be called more than
// once.
InterfaceSource source_of(std::vector<InterfaceEntry> entries) {
    return [entries] { return std::optional(entries); };
}

std::vector<std::string> hosts_text(const std::vector<ip::address_v4>& hosts) {
    std::vector<std::string> out;
    for (const auto& h : hosts) out.push_back(h.to_string());
    return out;
}

TEST(LanRanges, PrivateNetworksOfRealInterfacesOnly) {
    // The /16 of enp3s0 shrinks to the /24 around its own address. Docker0 shows that case is
    // ignored, lo is not a private address, and eth1 repeats eth0's network. eth2 would pass the
    // filters but comes fifth.
    const auto ranges = list_lan_interfaces(source_of({
        v4("eth0", "192.168.50.7", "255.255.255.0"),
        v4("enp3s0", "10.20.30.40", "255.255.0.0"),
        v4("wlan0", "172.20.1.9", "255.255.255.252"),
        v4("Docker0", "172.17.0.1", "255.255.0.0"),
        v4("br-0f1e", "172.18.0.1", "255.255.0.0"),
        v4("vEthernet (External)", "192.168.60.2", "255.255.255.0"),
        v4("bridge100", "192.168.2.1", "255.255.255.0"),
        v4("veth9c", "10.9.9.9", "255.255.255.0"),
        v4("lo", "127.0.0.1", "255.0.0.0"),
        v4("eth1", "192.168.50.9", "255.255.255.0"),
        v4("eth2", "10.0.5.5", "255.255.255.0"),
        {"eth0", ip::make_address("fd00::5"), std::nullopt},
    }));
    EXPECT_EQ(range_texts(ranges),
              (std::vector<std::string>{"192.168.50.0/24", "10.20.30.0/24", "172.20.1.8/30", "192.168.60.0/24"}));
    // The first interface on a shared network gives the range its address, so it is eth0's and not
    // eth1's.
    EXPECT_EQ(ranges[0].address, ip::make_address_v4("192.168.50.7"));
}

TEST(LanRanges, PrefixesAreClampedAndOnlyPrivateAddressesCount) {
    const auto ranges = list_lan_interfaces(source_of({
        v4("a", "172.31.5.5", "255.255.240.0"),
        v4("b", "192.168.7.9", "255.255.255.254"),
        v4("c", "172.32.0.1", "255.255.255.0"),
        v4("d", "100.100.5.5", "255.192.0.0"),
        v4("e", "169.254.1.1", "255.255.0.0"),
    }));
    EXPECT_EQ(range_texts(ranges), (std::vector<std::string>{"172.31.5.0/24", "192.168.7.8/30"}));
}

TEST(LanRanges, InterfaceNames) {
    for (const char* dropped : {"docker0", "br-1a2b3c", "virbr0", "vboxnet0", "vmnet8", "veth12ab", "wg0", "tailscale0",
                                "utun3", "zt5u4y6", "tun0", "ppp0", "vEthernet (WSL)", "vEthernet (Default Switch)",
                                "bridge100", "bridge+100", "zt", "wg"})
        EXPECT_TRUE(is_virtual_interface_name(dropped)) << dropped;
    // These sit just outside the rules: numbers below 100, a sign or letter that is not a digit, a
    // number too large for 32 bits, and names shorter than the prefixes they begin.
    for (const char* kept : {"eth0", "bridge0", "bridge", "bridge+7", "bridge99", "bridge-1", "bridge1x",
                             "bridge99999999999", "vEthernet (External)", "z", "w", "en0"})
        EXPECT_FALSE(is_virtual_interface_name(kept)) << kept;
}

TEST(LanRanges, AtMostFourAndNoneWhenTheListIsUnreadable) {
    const auto five = list_lan_interfaces(source_of({
        v4("a", "10.0.1.1", "255.255.255.0"),
        v4("b", "10.0.2.1", "255.255.255.0"),
        v4("c", "10.0.3.1", "255.255.255.0"),
        v4("d", "10.0.4.1", "255.255.255.0"),
        v4("e", "10.0.5.1", "255.255.255.0"),
    }));
    EXPECT_EQ(range_texts(five).back(), "10.0.4.0/24");
    EXPECT_EQ(five.size(), 4u);

    const InterfaceSource unreadable = [] { return std::optional<std::vector<InterfaceEntry>>(); };
    EXPECT_TRUE(list_lan_interfaces(unreadable).empty());
    EXPECT_TRUE(own_addresses(unreadable).empty());
}

TEST(SubnetHosts, RangeOrderSkippingOwnAndGivenAddresses) {
    // Offsets 1 and 2 of this range are .9 and .10, and .9 is the range's own address.
    const LanRange small{ip::make_address_v4("172.20.1.9"), ip::make_address_v4("172.20.1.8"), 30};
    EXPECT_EQ(hosts_text(subnet_hosts({small}, {})), (std::vector<std::string>{"172.20.1.10"}));

    const LanRange lan{ip::make_address_v4("192.168.50.7"), ip::make_address_v4("192.168.50.0"), 24};
    // The IPv6 entry in the skip set matches no host and must not disturb the walk.
    const auto hosts = subnet_hosts({lan, small}, {ip::make_address("192.168.50.100"), ip::make_address("::1")});
    std::vector<std::string> want;
    for (int i = 1; i <= 254; ++i)
        if (i != 7 && i != 100) want.push_back("192.168.50." + std::to_string(i));
    want.push_back("172.20.1.10");
    EXPECT_EQ(hosts_text(hosts), want);
}

TEST(HostForAddress, BracketsIpv6) {
    EXPECT_EQ(host_for_address(ip::make_address("fd7a:115c:a1e0::3")).first, "[fd7a:115c:a1e0::3]");
    EXPECT_EQ(host_for_address(ip::make_address("10.0.0.7")).first, "10.0.0.7");
    EXPECT_EQ(host_for_address(ip::make_address("::1")).second, std::vector{ip::make_address("::1")});
}

TEST(OwnAddresses, EveryAddressOfEveryInterface) {
    // Unlike the range list, this keeps virtual and loopback interfaces, so docker0's address is
    // expected too.
    const auto own = own_addresses(source_of({v4("lo", "127.0.0.1", "255.0.0.0"), v4("docker0", "172.17.0.1", "255.255.0.0"),
                                              {"lo", ip::make_address("::1"), std::nullopt}}));
    EXPECT_EQ(own.size(), 3u);
    EXPECT_TRUE(own.contains(ip::make_address("172.17.0.1")));
    // The real list reads without failing and holds loopback.
    EXPECT_TRUE(own_addresses().contains(ip::make_address("127.0.0.1")));
}

}  // namespace
}  // namespace tavlen::discovery
