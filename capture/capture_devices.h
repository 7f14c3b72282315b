#pragma once
// Cameras and microphones as the platform lists them, their stable device
// ids, the JSON lists the device-list tool prints, and lookup by id.
//
// A device id is 64 lower-case hex digits: the SHA-256 of one kind byte ('v'
// camera, 'm' microphone) followed by the device link's UTF-8 bytes. Ids are
// hex only, so they are safe to store and to pass on a command line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/devices.h"

namespace qvcap {

enum class DeviceKind : int { camera = 0, microphone = 1 };

struct CaptureDevice {
    std::string name;             // friendly name; empty when none is given
    std::string link;             // camera: symbolic link; microphone: endpoint id
    std::uint16_t vendor_id = 0;  // cameras: USB vendor id from the link
    std::uint16_t product_id = 0; // cameras: USB product id from the link
    qvplat::Guid container;       // all zero when it cannot be read
    // The empty record stands for a device that was not found.
    bool empty() const;
};

// The devices of one kind in enumeration order; empty on any platform failure.
std::vector<CaptureDevice> enumerate_capture_devices(DeviceKind kind);

struct VidPid {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};
// The USB vendor and product ids after "vid_" and "pid_" (case ignored).
VidPid parse_vid_pid(std::string_view link);

// The device id, or "" for an empty link or when hashing fails.
std::string capture_device_id(const CaptureDevice& d, DeviceKind kind);

// The first device of the kind whose id equals id exactly; the empty record
// when id is empty or nothing matches. Enumerates afresh every time.
CaptureDevice find_capture_device(std::string_view id, DeviceKind kind);

// The JSON array of a kind's devices: [{"id":"...","name":"..."},...], no
// newline. Devices without an id are left out; a missing name becomes
// "Camera" or "Microphone"; repeated names get " (2)", " (3)", ...
std::string device_list_json(DeviceKind kind);
// Writes device_list_json(kind) to standard output.
void print_device_list(DeviceKind kind);
// What the device-list tool prints: {"cameras":[...],"mics":[...]} and "\n".
std::string device_lists_tool_output();

// Empty, or exactly 64 characters 0-9 and a-f.
bool is_device_id_or_empty(std::string_view text);

}  // namespace qvcap
