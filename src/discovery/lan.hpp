#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

// This computer's private IPv4 networks worth scanning for model servers, and the small address
// operations the scans need. Nothing is stored; each call reads the interface list anew.
namespace tavlen::discovery {

struct LanRange {
    boost::asio::ip::address_v4 address;  // this computer's own address on the network
    boost::asio::ip::address_v4 network;
    std::uint32_t prefix = 24;            // 24..30

    bool operator==(const LanRange&) const = default;
};

// One address of one interface, as the system lists it. The netmask is IPv4's only.
struct InterfaceEntry {
    std::string name;
    boost::asio::ip::address address;
    std::optional<boost::asio::ip::address_v4> netmask;
};

// The interface list, or nothing when it cannot be read. Tests pass their own list.
using InterfaceSource = std::function<std::optional<std::vector<InterfaceEntry>>()>;

// The system's list (getifaddrs), in the order it gives.
std::optional<std::vector<InterfaceEntry>> system_interfaces();

// At most four private IPv4 ranges, each a /24 to a /30, without container, virtual-machine, tunnel and
// VPN interfaces. Never fails: an unreadable list gives none.
std::vector<LanRange> list_lan_interfaces(const InterfaceSource& source = system_interfaces);

// Whether an interface of this (any-case) name is one a scan leaves out.
bool is_virtual_interface_name(std::string_view name);

// Every address of every interface, loopback included; empty when the list cannot be read.
std::set<boost::asio::ip::address> own_addresses(const InterfaceSource& source = system_interfaces);

// The host addresses of the ranges in order, one at a time: never the network or broadcast address, never
// a range's own address nor an IPv4 member of the skip set.
class SubnetHosts {
public:
    SubnetHosts(std::vector<LanRange> ranges, std::set<boost::asio::ip::address> skip);
    std::optional<boost::asio::ip::address_v4> next_subnet_host();

private:
    std::vector<LanRange> ranges_;
    std::set<boost::asio::ip::address> skip_;
    std::size_t range_ = 0;
    std::uint64_t offset_ = 1;
};

std::vector<boost::asio::ip::address_v4> subnet_hosts(std::vector<LanRange> ranges,
                                                      std::set<boost::asio::ip::address> skip);

// The host text for a URL (IPv6 in brackets) and the one address it stands for.
std::pair<std::string, std::vector<boost::asio::ip::address>> host_for_address(const boost::asio::ip::address& a);

// "a.b.c.d/n" of each range.
std::vector<std::string> range_texts(const std::vector<LanRange>& ranges);

}  // namespace tavlen::discovery
