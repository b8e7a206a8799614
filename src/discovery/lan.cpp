/*
 * Turns the system's interface list into a few small IPv4 ranges and walks the hosts in them. An
 * InterfaceSource supplies the entries; list_lan_interfaces() filters them by address and name,
 * narrows the masks and drops repeats. SubnetHosts then steps through the resulting ranges,
 * leaving out the addresses it was told to skip, and subnet_hosts() drains it into a vector. The
 * interface list is read through the source on every call, so two calls may see different
 * networks.
 */
#include "discovery/lan.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace tavlen::discovery {
namespace {

namespace ip = boost::asio::ip;

constexpr std::size_t kMaxRanges = 4;

constexpr std::array<std::string_view, 22> kVirtualPrefixes = {
    "docker", "br-",  "virbr", "vboxnet", "vmnet", "vethernet (wsl", "vethernet (default switch", "vethernet (nat",
    "wsl",    "podman", "cni", "flannel", "lxc",   "lxd",            "zt",                        "tun",
    "tap",    "wg",   "ppp",  "ipsec",   "utun",  "tailscale",
};

bool is_private_v4(std::uint32_t a) {
    const auto first = a >> 24;
    const auto second = (a >> 16) & 0xFF;
    return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

// "bridge" followed by a whole decimal number of at least 100 (one leading "+" allowed) that fits 32 bits.
bool is_numbered_bridge(std::string_view name) {
    if (!name.starts_with("bridge")) return false;
    std::string_view digits = name.substr(6);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::uint64_t n = 0;
    for (char c : digits) {
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so n stays far below the 64-bit limit however long the name
        // is.
        if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    }
    return n >= 100;
}

// Reads any family other than AF_INET as IPv6, so callers must pass one of the two.
ip::address address_of(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return ip::address_v4(ntohl(in->sin_addr.s_addr));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
    // The scope id is part of the address's identity: the same link-local address on two
    // interfaces stays two entries in a set.
    return ip::address_v6(bytes, in6->sin6_scope_id);
}

}  // namespace

std::optional<std::vector<InterfaceEntry>> system_interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, ::freeifaddrs);
    std::vector<InterfaceEntry> entries;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface may be listed without an address, and on Linux also with a link-layer one;
        // neither fits an entry.
        if (i->ifa_addr == nullptr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
        InterfaceEntry entry{i->ifa_name != nullptr ? i->ifa_name : "", address_of(i->ifa_addr), std::nullopt};
        if (i->ifa_addr->sa_family == AF_INET && i->ifa_netmask != nullptr) entry.netmask = address_of(i->ifa_netmask).to_v4();
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool is_virtual_interface_name(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string_view n = lower;
    for (const std::string_view prefix : kVirtualPrefixes)
        if (n.starts_with(prefix)) return true;
    // Container pairs such as "veth12ab" go, while "vEthernet (External)" stays; the "vethernet"
    // names to drop are spelled out in kVirtualPrefixes.
    if (n.starts_with("veth") && !n.starts_with("vethernet")) return true;
    return is_numbered_bridge(n);
}

std::vector<LanRange> list_lan_interfaces(const InterfaceSource& source) {
    const auto entries = source();
    std::vector<LanRange> ranges;
    if (!entries) return ranges;
    for (const InterfaceEntry& e : *entries) {
        if (!e.address.is_v4()) continue;
        const std::uint32_t a = e.address.to_v4().to_uint();
        if (!is_private_v4(a) || is_virtual_interface_name(e.name)) continue;
        const std::uint32_t mask = e.netmask ? e.netmask->to_uint() : 0xFFFFFFFFu;
        const auto prefix = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::countl_one(mask)), 24, 30);
        const std::uint32_t network = a & ~((std::uint32_t{1} << (32 - prefix)) - 1);
        const LanRange range{ip::address_v4(a), ip::address_v4(network), prefix};
        // A second interface on the same network adds nothing here, and its address is not
        // recorded in the range. To leave that address out of a scan, it has to be in the skip
        // set.
        const bool known = std::any_of(ranges.begin(), ranges.end(), [&](const LanRange& r) {
            return r.network == range.network && r.prefix == range.prefix;
        });
        if (!known) ranges.push_back(range);
    }
    // Cut after the repeats are gone, so a duplicate does not use up one of the places.
    if (ranges.size() > kMaxRanges) ranges.resize(kMaxRanges);
    return ranges;
}

std::set<ip::address> own_addresses(const InterfaceSource& source) {
    std::set<ip::address> out;
    if (const auto entries = source())
        for (const InterfaceEntry& e : *entries) out.insert(e.address);
    return out;
}

SubnetHosts::SubnetHosts(std::vector<LanRange> ranges, std::set<ip::address> skip)
    : ranges_(std::move(ranges)), skip_(std::move(skip)) {}

std::optional<ip::address_v4> SubnetHosts::next_subnet_host() {
    while (range_ < ranges_.size()) {
        const LanRange& r = ranges_[range_];
        const std::uint64_t size = std::uint64_t{1} << (32 - r.prefix);
        // Offsets run from 1 to size - 2: a /30 has size 4 and yields offsets 1 and 2. Both range_
        // and offset_ persist between calls, so the next call goes on where this one stopped.
        while (offset_ < size - 1) {
            const ip::address_v4 host(static_cast<std::uint32_t>(r.network.to_uint() + offset_++));
            if (host == r.address || skip_.contains(ip::address(host))) continue;
            return host;
        }
        ++range_;
        offset_ = 1;
    }
    return std::nullopt;
}

std::vector<ip::address_v4> subnet_hosts(std::vector<LanRange> ranges, std::set<ip::address> skip) {
    SubnetHosts hosts(std::move(ranges), std::move(skip));
    std::vector<ip::address_v4> out;
    while (const auto h = hosts.next_subnet_host()) out.push_back(*h);
    return out;
}

std::pair<std::string, std::vector<ip::address>> host_for_address(const ip::address& a) {
    const std::string text = a.is_v4() ? a.to_string() : fmt::format("[{}]", a.to_string());
    return {text, {a}};
}

std::vector<std::string> range_texts(const std::vector<LanRange>& ranges) {
    std::vector<std::string> out;
    for (const LanRange& r : ranges) out.push_back(fmt::format("{}/{}", r.network.to_string(), r.prefix));
    return out;
}

}  // namespace tavlen::discovery
