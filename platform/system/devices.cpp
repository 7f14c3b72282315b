/*
 * Lists cameras, microphones and audio endpoints of the simulated machine and converts GUIDs
 * between text and memory layout. The link in a listed source leads to its other properties: a
 * camera's goes to device_interface_container_id, a microphone's to audio_endpoint. Container ids
 * on both paths pass through Guid::parse, so they compare by bytes, whatever the case or braces of
 * their text.
 */
#include "platform/system/devices.h"

#include <cstdio>

#include "platform/fault.h"
#include "platform/sim/machine.h"

namespace qvplat {
namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Text other than the three names, the empty string included, counts as active.
EndpointState state_of(const std::string& s) {
    if (s == "disabled") return EndpointState::disabled;
    if (s == "not_present") return EndpointState::not_present;
    if (s == "unplugged") return EndpointState::unplugged;
    return EndpointState::active;
}

EndpointInfo info_of(const sim::Endpoint& e) {
    EndpointInfo i;
    i.id = e.id;
    i.friendly_name = e.name;
    // Text that does not parse leaves the container empty; the endpoint is still listed.
    i.container = Guid::parse(e.container);
    i.state = state_of(e.state);
    i.is_default = e.is_default;
    return i;
}

}  // namespace

bool Guid::is_zero() const {
    for (auto b : bytes)
        if (b != 0) return false;
    return true;
}

std::optional<Guid> Guid::parse(std::string_view t) {
    // Braces are taken off only as a pair around 36 characters; a single brace fails the length
    // check below.
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
    std::array<std::uint8_t, 16> seq{};  // the bytes in text order
    std::size_t n = 0;
    for (std::size_t i = 0; i < t.size();) {
        if (t[i] == '-') {
            ++i;
            continue;
        }
        int hi = hexval(t[i]), lo = hexval(t[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        seq[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    Guid g;
    // Data1, Data2 and Data3 are stored little-endian.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    // Text starting 01234567 gives seq 01 23 45 67 and is stored as 67 45 23 01. The last eight
    // bytes keep their order.
    for (int i = 0; i < 16; ++i) g.bytes[static_cast<std::size_t>(i)] = seq[static_cast<std::size_t>(order[i])];
    return g;
}

std::string Guid::text() const {
    // The permutation is its own inverse, so the table used by parse also turns memory order back
    // into text order.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string s = "{";
    char buf[3];
    for (int i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        std::snprintf(buf, sizeof buf, "%02X", bytes[static_cast<std::size_t>(order[i])]);
        s += buf;
    }
    return s + "}";
}

Err mf_enum_device_sources(MfSourceType type, std::vector<MfDeviceSource>& out) {
    // Cleared before the failure test, so a failed call does not leave entries from an earlier
    // one.
    out.clear();
    auto m = sim::machine();
    if (m->mf_fails || fault::hit("devices.enum.fail")) return Err::generic_failure;
    if (type == MfSourceType::video_capture) {
        for (auto& c : m->cameras) out.push_back({c.name, c.link});
    } else {
        // Media Foundation lists the active capture endpoints.
        for (auto& e : m->capture) {
            if (state_of(e.state) != EndpointState::active) continue;
            MfDeviceSource s;
            // An empty name or id becomes a missing attribute, not an empty string.
            if (!e.name.empty()) s.friendly_name = e.name;
            if (!e.id.empty()) s.link = e.id;
            out.push_back(s);
        }
    }
    return Err::ok;
}

Err device_interface_container_id(std::string_view symbolic_link, Guid& out) {
    auto m = sim::machine();
    for (auto& c : m->cameras) {
        // The link must match exactly, letter case included; a camera without a link cannot be
        // found here.
        if (!c.link || *c.link != symbolic_link) continue;
        auto g = Guid::parse(c.container);
        if (!g) return Err::file_not_found;
        out = *g;
        return Err::ok;
    }
    return Err::file_not_found;
}

std::vector<EndpointInfo> audio_endpoints(EndpointFlow flow) {
    auto m = sim::machine();
    std::vector<EndpointInfo> out;
    for (auto& e : flow == EndpointFlow::render ? m->render : m->capture) out.push_back(info_of(e));
    return out;
}

Err audio_endpoint(std::string_view id, EndpointInfo& out) {
    auto m = sim::machine();
    // Render endpoints are searched first, so one of them wins if an id occurs in both lists.
    for (auto* list : {&m->render, &m->capture})
        for (auto& e : *list)
            if (e.id == id) {
                out = info_of(e);
                return Err::ok;
            }
    return Err::file_not_found;
}

}  // namespace qvplat
