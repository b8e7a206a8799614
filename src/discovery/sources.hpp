#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "discovery/scan.hpp"

// The local-network and tailnet sources of a search: which hosts each probes, and the notes that tell
// the user why a host they listed, or a peer, yielded nothing. Nothing is remembered between runs.
namespace tavlen::discovery {

// One host of the local network to probe.
struct LanHost {
    std::string host_label;
    std::string host;
    std::vector<boost::asio::ip::address> addresses;
    bool operator==(const LanHost&) const = default;
};

// One tailnet peer to probe.
struct TailscalePeer {
    std::string host_label;
    boost::asio::ip::address address;
};

// One listed entry (already trimmed): the host to probe, or why it is not probed. A name is looked up
// on a thread of its own, so a resolver that hangs holds nothing but that thread.
core::Task<std::expected<LanHost, std::string>> check_lan_entry(std::string entry,
                                                                std::shared_ptr<const SearchSeams> seams,
                                                                core::CancelToken cancel = {});

// One note per listed host at which no model server answered, saying whether any port was open.
std::vector<std::string> describe_host_result(const std::vector<LanHost>& listed,
                                              const std::vector<DiscoveredEndpoint>& endpoints,
                                              const std::vector<OpenPort>& open_ports);

// The listed hosts and, when asked, every host of this computer's private IPv4 networks, on every port.
// None when the source is off.
core::Task<std::optional<SourceResult>> scan_lan(Prober prober, storage::DiscoverySettings settings,
                                                 std::vector<std::uint16_t> ports,
                                                 std::shared_ptr<const SearchSeams> seams,
                                                 core::CancelToken cancel = {});

// The online peers of the user's own tailnet, on every port. None when the source is off.
core::Task<std::optional<SourceResult>> scan_tailscale(Prober prober, storage::DiscoverySettings settings,
                                                       std::vector<std::uint16_t> ports,
                                                       std::shared_ptr<const SearchSeams> seams,
                                                       core::CancelToken cancel = {});

}  // namespace tavlen::discovery
