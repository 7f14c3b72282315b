/*
 * Reads a pairing's host strictly as dotted IPv4 into one number, first part in the top byte, and
 * picks the network from its ranges; a host name does not parse, so it gets no label unless the
 * cloud is selected.
 */
#include "web/lan_address.h"

#include "link/conn.h"

namespace qvweb {

std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text) {
    std::uint32_t addr = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        // Taking up to four digits keeps value at 9999 or less, so it cannot overflow, yet lets
        // the check below refuse 0001 as too long.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits < 1 || digits > 3 || value > 255) return std::nullopt;
        addr = (addr << 8) | value;
    }
    if (pos != text.size()) return std::nullopt;
    return addr;
}

bool is_private_ipv4(std::uint32_t addr) { return (qvlink::ipv4_net_key(addr) & 1) != 0; }

std::string link_net(const qvlink::Pairing& pairing, bool cloud_selected) {
    if (cloud_selected) return "cloud";
    if (!pairing.paired) return {};
    const std::optional<std::uint32_t> addr = parse_dotted_ipv4(pairing.host);
    if (!addr) return {};
    if (is_private_ipv4(*addr)) return "lan";
    if ((*addr & 0xFFC00000u) == 0x64400000u) return "tailscale";
    return {};
}

bool is_private_lan_pairing(const qvlink::Pairing& pairing) {
    if (!pairing.paired || pairing.expiry != 0) return false;
    const std::optional<std::uint32_t> addr = parse_dotted_ipv4(pairing.host);
    return addr && is_private_ipv4(*addr);
}

}  // namespace qvweb
