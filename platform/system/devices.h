#pragma once
// Capture devices as Media Foundation lists them, with the device-node and
// audio-endpoint properties read beside that list.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvplat {

// A GUID in its in-memory layout (Data1..Data3 little-endian, Data4 as is).
struct Guid {
    std::array<std::uint8_t, 16> bytes{};
    bool is_zero() const;
    // "{01234567-89ab-cdef-0123-456789abcdef}" (braces optional, any case).
    static std::optional<Guid> parse(std::string_view text);
    // Upper-case, with braces, as Windows writes it.
    std::string text() const;
    bool operator==(const Guid&) const = default;
};

enum class MfSourceType { video_capture, audio_capture };

// One device activation object of the list.
struct MfDeviceSource {
    std::optional<std::string> friendly_name;  // UTF-8; none when the attribute is missing
    // Cameras: the symbolic link; microphones: the audio endpoint id.
    std::optional<std::string> link;
};

// The device sources of one type, in the platform's order. Fails
// (Err::generic_failure, empty list) when the machine says enumeration fails
// or with fault point "devices.enum.fail".
Err mf_enum_device_sources(MfSourceType type, std::vector<MfDeviceSource>& out);

// The container id of a camera, through the device interface's instance id
// and its device node. Err::file_not_found when the link names no device or
// the property cannot be read.
Err device_interface_container_id(std::string_view symbolic_link, Guid& out);

// Audio endpoints (render or capture) and their property store.
enum class EndpointFlow { render, capture };

enum class EndpointState : std::uint32_t {
    active = 1,
    disabled = 2,
    not_present = 4,
    unplugged = 8,
};

struct EndpointInfo {
    std::string id;
    std::string friendly_name;     // empty when none is given
    std::optional<Guid> container; // none: the property is not a GUID / missing
    EndpointState state = EndpointState::active;
    bool is_default = false;
};

// Every endpoint of the flow, whatever its state, in the machine's order.
std::vector<EndpointInfo> audio_endpoints(EndpointFlow flow);
// One endpoint by its id, of either flow. Err::file_not_found when unknown.
Err audio_endpoint(std::string_view id, EndpointInfo& out);

}  // namespace qvplat
