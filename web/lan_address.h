#pragma once
// Reading a pairing's host as an IPv4 address and naming its network.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/pairing.h"

namespace qvweb {

// Exactly four decimal numbers of one to three digits (leading zeros are
// decimal), each below 256, separated by dots, nothing after the fourth.
std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text);

// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool is_private_ipv4(std::uint32_t addr);

// "cloud" when a cloud link is selected; for a paired PC whose host is an
// IPv4 address "lan" (private ranges) or "tailscale" (100.64.0.0/10);
// "" otherwise.
std::string link_net(const qvlink::Pairing& pairing, bool cloud_selected);

// Paired, no expiry, and the host is a private IPv4 address.
bool is_private_lan_pairing(const qvlink::Pairing& pairing);

}  // namespace qvweb
