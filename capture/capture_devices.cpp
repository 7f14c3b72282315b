/*
 * Lists cameras and microphones through the platform layer and ties each to an id derived from its
 * link, so a stored choice can be found again. Enumeration fills the records, and both the lookup
 * and the JSON list enumerate afresh and compute the ids from those records. No device state is
 * kept between calls.
 */
#include "capture/capture_devices.h"

#include <cstdio>
#include <map>

#include "common/bytes/hex.h"
#include "common/bytes/sha256.h"

namespace qvcap {
namespace {

using qv::hex_digit_value;

// Reads a hexadecimal number the way the platform's wide strtoul does with
// base 16: leading white space, a sign and a "0x" prefix are accepted, reading
// stops at the first non-hex character, and the 32-bit result saturates.
std::uint32_t read_hex_ulong(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // The prefix is skipped only when a hex digit follows it; "0xg" therefore reads as the single
    // digit 0 and stops at the x.
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
        i + 2 < s.size() && hex_digit_value(s[i + 2]) >= 0)
        i += 2;
    std::uint64_t v = 0;
    bool overflow = false;
    for (; i < s.size() && hex_digit_value(s[i]) >= 0; ++i) {
        v = v * 16 + static_cast<std::uint64_t>(hex_digit_value(s[i]));
        // The flag stays set once raised, so the result saturates even if v itself wraps on a very
        // long run of digits.
        if (v > 0xFFFFFFFFULL) overflow = true;
    }
    if (overflow) return 0xFFFFFFFFU;
    auto r = static_cast<std::uint32_t>(v);
    // Negation wraps modulo 2^32: "-1" gives 0xFFFFFFFF. An overflowing number has already
    // returned, whatever its sign.
    return negative ? static_cast<std::uint32_t>(0U - r) : r;
}

// Makes a name fit for a JSON string: control bytes are dropped, quotes and backslashes escaped.
// The unsigned cast matters, since with a signed char the bytes of non-ASCII UTF-8 letters would
// be negative and be dropped too.
std::string escape_name(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20) continue;
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

bool CaptureDevice::empty() const {
    return name.empty() && link.empty() && vendor_id == 0 && product_id == 0 && container.is_zero();
}

std::vector<CaptureDevice> enumerate_capture_devices(DeviceKind kind) {
    std::vector<qvplat::MfDeviceSource> sources;
    const auto type =
        kind == DeviceKind::camera ? qvplat::MfSourceType::video_capture : qvplat::MfSourceType::audio_capture;
    if (qvplat::mf_enum_device_sources(type, sources) != qvplat::Err::ok) return {};
    std::vector<CaptureDevice> out;
    out.reserve(sources.size());
    for (auto& s : sources) {
        CaptureDevice d;
        if (s.friendly_name) d.name = *s.friendly_name;
        // A device without a link stays in the result but gets no id, so neither the JSON list nor
        // the lookup can offer it.
        if (s.link && !s.link->empty()) {
            d.link = *s.link;
            qvplat::Guid g;
            if (kind == DeviceKind::camera) {
                // A failed container query leaves the id all zero and still keeps the device.
                if (qvplat::device_interface_container_id(d.link, g) == qvplat::Err::ok) d.container = g;
                VidPid ids = parse_vid_pid(d.link);
                d.vendor_id = ids.vendor_id;
                d.product_id = ids.product_id;
            } else {
                qvplat::EndpointInfo ep;
                if (qvplat::audio_endpoint(d.link, ep) == qvplat::Err::ok && ep.container) d.container = *ep.container;
            }
        }
        out.push_back(d);
    }
    return out;
}

VidPid parse_vid_pid(std::string_view link) {
    VidPid r;
    if (link.size() < 4) return r;
    std::string low(link);
    for (auto& c : low)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    auto v = low.find("vid_");
    // Reading stops at the first non-hex character, so "vid_12ab&pid_0034" gives 0x12ab here and
    // 0x0034 below. The cast keeps the low 16 bits.
    if (v != std::string::npos) r.vendor_id = static_cast<std::uint16_t>(read_hex_ulong(std::string_view(low).substr(v + 4)));
    auto p = low.find("pid_");
    if (p != std::string::npos) r.product_id = static_cast<std::uint16_t>(read_hex_ulong(std::string_view(low).substr(p + 4)));
    return r;
}

std::string capture_device_id(const CaptureDevice& d, DeviceKind kind) {
    if (d.link.empty()) return {};
    std::string input;
    input.reserve(d.link.size() + 1);
    // The kind byte keeps the ids of a camera and a microphone apart even if their links were
    // equal.
    input.push_back(kind == DeviceKind::camera ? 'v' : 'm');
    input += d.link;
    return qv::sha256_hex(input);
}

CaptureDevice find_capture_device(std::string_view id, DeviceKind kind) {
    if (id.empty()) return {};
    // A hash cannot be turned back into a link, so each listed device is hashed until one matches.
    for (auto& d : enumerate_capture_devices(kind))
        if (capture_device_id(d, kind) == id) return d;
    return {};
}

std::string device_list_json(DeviceKind kind) {
    std::string out = "[";
    std::map<std::string, int> seen;
    bool first = true;
    for (auto& d : enumerate_capture_devices(kind)) {
        const std::string id = capture_device_id(d, kind);
        if (id.empty()) continue;
        std::string display = d.name.empty() ? (kind == DeviceKind::camera ? "Camera" : "Microphone") : d.name;
        // Counts after the placeholder is chosen and after devices without an id are skipped: two
        // nameless cameras become "Camera" and "Camera (2)", and a skipped device uses up no
        // number.
        int n = ++seen[display];
        if (n >= 2) display += " (" + std::to_string(n) + ")";
        out += first ? "" : ",";
        first = false;
        out += "{\"id\":\"" + id + "\",\"name\":\"" + escape_name(display) + "\"}";
    }
    out += "]";
    return out;
}

void print_device_list(DeviceKind kind) {
    const std::string s = device_list_json(kind);
    std::fwrite(s.data(), 1, s.size(), stdout);
}

std::string device_lists_tool_output() {
    return "{\"cameras\":" + device_list_json(DeviceKind::camera) + ",\"mics\":" +
           device_list_json(DeviceKind::microphone) + "}\n";
}

// Upper-case digits are refused because ids are compared byte for byte with lower-case hashes.
bool is_device_id_or_empty(std::string_view text) {
    if (text.empty()) return true;
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace qvcap
