// Capture-device ids, the USB ids in a camera link, the device-list JSON and
// lookup by id, on the simulated machine's cameras and microphones.
#include "capture/capture_devices.h"

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "platform/sim/control.h"

namespace {

using qvcap::CaptureDevice;
using qvcap::DeviceKind;
using qvplat::sim::Camera;
using qvplat::sim::Endpoint;

// Two leading backslashes; ids below were computed with the openssl tool.
const std::string kLink =
    "\\\\?\\usb#vid_046d&pid_0825&mi_00#6&1a2b3c4d&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global";
// An endpoint id serves as a microphone's link. It holds no vid_ or pid_ field, so the USB ids of
// such a device come out as 0.
const std::string kMic = "{0.0.1.00000000}.{4f2e8a7c-1b3d-4c5e-9f60-7a8b9c0d1e2f}";
const char* kCamId = "a6d3a45e3c56817bb3b22c7a000490fb2c7732441056d2af9f429012b2c804e0";
// The camera link hashed as a microphone. It differs from kCamId although the link is the same,
// because the device kind goes into the hash too.
const char* kLinkAsMicId = "487c6a9d329d8aff8d4eea5b411fc7eacc92c29f5d9c840126f001f8e2b48e66";
const char* kMicId = "862796b26b5384e205585f732384b4bb8de175ac1b40c06a3bee5174ca891856";

// An absent name or link (nullopt) is kept apart from an empty string, since the simulated machine
// can hold either and the tests need both.
Camera cam(std::optional<std::string> name, std::optional<std::string> link, std::string container = "") {
    Camera c;
    c.name = std::move(name);
    c.link = std::move(link);
    c.container = std::move(container);
    return c;
}

Endpoint mic(std::string id, std::string name, std::string container = "", std::string state = "active") {
    Endpoint e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.container = std::move(container);
    e.state = std::move(state);
    return e;
}

TEST(CaptureDevices, IdsAreHashesOfKindAndLink) {
    CaptureDevice d;
    d.link = kLink;
    EXPECT_EQ(qvcap::capture_device_id(d, DeviceKind::camera), kCamId);
    EXPECT_EQ(qvcap::capture_device_id(d, DeviceKind::microphone), kLinkAsMicId);
    d.link = kMic;
    EXPECT_EQ(qvcap::capture_device_id(d, DeviceKind::microphone), kMicId);
    // Without a link there is no id, even when the device has a name: the id must outlive a
    // rename, so the name never stands in for the link.
    d.link.clear();
    d.name = "Has a name";
    EXPECT_EQ(qvcap::capture_device_id(d, DeviceKind::camera), "");
}

// Digits may follow an 0x prefix or a space, and only the low 16 bits are kept: 0x12345 gives
// 0x2345, and 0x123456789 first saturates to 0xFFFFFFFF and then gives 0xFFFF. A field that is
// missing or has no hex digits gives 0, without spoiling the other field.
TEST(CaptureDevices, VendorAndProductFromLink) {
    struct Case {
        std::string link;
        std::uint16_t vid, pid;
    } cases[] = {
        {kLink, 0x046D, 0x0825},
        {"USB#VID_046D&PID_0825&MI_00", 0x046D, 0x0825},
        {"vid_0x12345&pid_ 1a", 0x2345, 0x1A},
        {"vid_123456789&pid_-1", 0xFFFF, 0xFFFF},  // saturates at 32 bits; a sign is accepted
        {"vid_0x&pid_zz", 0, 0},
        {"usb#vid_abcd", 0xABCD, 0},
        {"pid", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        auto ids = qvcap::parse_vid_pid(c.link);
        EXPECT_EQ(ids.vendor_id, c.vid) << c.link;
        EXPECT_EQ(ids.product_id, c.pid) << c.link;
    }
}

TEST(CaptureDevices, EnumerationReadsNamesLinksAndContainers) {
    qvplat::sim::Machine m = qvplat::sim::basic_machine();
    m.cameras = {cam("USB Camera", kLink, "{3f2e1d0c-5b4a-4968-8776-a5b4c3d2e1f0}"), cam(std::nullopt, std::nullopt)};
    m.capture = {mic(kMic, "Headset", "{8b1f3c2d-4e5a-4b6c-9d7e-1f2a3b4c5d6e}"),
                 mic("{0.0.1.00000000}.{gone}", "Unplugged", "", "unplugged")};
    qvplat::sim::TempMachine tm(m);

    auto cams = qvcap::enumerate_capture_devices(DeviceKind::camera);
    // The camera with neither name nor link still takes a place in the enumeration; the JSON list
    // is what leaves out devices without a link.
    ASSERT_EQ(cams.size(), 2u);
    EXPECT_EQ(cams[0].name, "USB Camera");
    EXPECT_EQ(cams[0].vendor_id, 0x046D);
    EXPECT_EQ(cams[0].product_id, 0x0825);
    // The text form is upper case whatever the case of the source, so containers can be compared
    // as text.
    EXPECT_EQ(cams[0].container.text(), "{3F2E1D0C-5B4A-4968-8776-A5B4C3D2E1F0}");
    // Data1 is 0x3F2E1D0C here, so its lowest byte, 0x0C, comes first in memory.
    EXPECT_EQ(cams[0].container.bytes[0], 0x0C) << "Data1 is stored little-endian";
    EXPECT_TRUE(cams[1].empty());

    auto mics = qvcap::enumerate_capture_devices(DeviceKind::microphone);
    ASSERT_EQ(mics.size(), 1u) << "only active endpoints are listed";
    EXPECT_EQ(mics[0].link, kMic);
    EXPECT_EQ(mics[0].vendor_id, 0);
    EXPECT_EQ(mics[0].container.text(), "{8B1F3C2D-4E5A-4B6C-9D7E-1F2A3B4C5D6E}");

    EXPECT_EQ(qvcap::find_capture_device(kCamId, DeviceKind::camera).link, kLink);
    EXPECT_TRUE(qvcap::find_capture_device(kCamId, DeviceKind::microphone).empty()) << "a camera id is no mic id";
    // The second camera has no link, so its own id is the empty string. An empty id must still
    // find nothing, or it would pick such a device.
    EXPECT_TRUE(qvcap::find_capture_device("", DeviceKind::camera).empty());
    // The first 63 of the 64 digits are not enough: ids match whole, not by prefix.
    EXPECT_TRUE(qvcap::find_capture_device(std::string(kCamId).substr(0, 63), DeviceKind::camera).empty());
    EXPECT_EQ(qvcap::find_capture_device(kMicId, DeviceKind::microphone).name, "Headset");

    // Unplugged and plugged in again under the same link: the same id finds it.
    ASSERT_EQ(qvplat::sim::set_cameras({}), qvplat::Err::ok);
    EXPECT_TRUE(qvcap::find_capture_device(kCamId, DeviceKind::camera).empty());
    ASSERT_EQ(qvplat::sim::set_cameras({cam("Renamed", kLink)}), qvplat::Err::ok);
    // The name may change between the two plugs because the lookup hashes only kind and link; the
    // result carries the current name.
    EXPECT_EQ(qvcap::find_capture_device(kCamId, DeviceKind::camera).name, "Renamed");

    ASSERT_EQ(qvplat::sim::set_device_enumeration_fails(true), qvplat::Err::ok);
    // A failed enumeration looks like a machine without devices: callers get an empty list or an
    // empty device and no error value.
    EXPECT_TRUE(qvcap::enumerate_capture_devices(DeviceKind::camera).empty());
    EXPECT_TRUE(qvcap::find_capture_device(kCamId, DeviceKind::camera).empty());
}

TEST(CaptureDevices, ToolOutput) {
    qvplat::sim::Machine m = qvplat::sim::basic_machine();
    // Covers the naming rules together. An absent and an empty name both become "Camera", a
    // repeated name gets a number from (2) on, quotes and backslashes are escaped, the trailing
    // tab and newline do not reach the output, the camera without a link is left out and UTF-8
    // passes unchanged.
    m.cameras = {cam(std::nullopt, "cam-a"), cam("", "cam-b"), cam("USB \"Cam\" \\1\t\n", "cam-c"),
                 cam("No link", std::nullopt), cam("USB Camera", "cam-d"), cam("USB Camera", "cam-e"),
                 cam("K\xC3\xA4mera", "cam-f")};
    m.capture = {mic("mic-a", ""), mic("mic-b", "")};
    qvplat::sim::TempMachine tm(m);
    // The first character picks the kind and the rest is the link: "vcam-a" is camera "cam-a",
    // "mmic-a" is microphone "mic-a".
    auto id = [](const char* kind_link) {
        CaptureDevice d;
        d.link = kind_link + 1;
        return qvcap::capture_device_id(d, kind_link[0] == 'v' ? DeviceKind::camera : DeviceKind::microphone);
    };
    const std::string expected = "{\"cameras\":[{\"id\":\"" + id("vcam-a") + "\",\"name\":\"Camera\"}," +
                                 "{\"id\":\"" + id("vcam-b") + "\",\"name\":\"Camera (2)\"}," +
                                 "{\"id\":\"" + id("vcam-c") + "\",\"name\":\"USB \\\"Cam\\\" \\\\1\"}," +
                                 "{\"id\":\"" + id("vcam-d") + "\",\"name\":\"USB Camera\"}," +
                                 "{\"id\":\"" + id("vcam-e") + "\",\"name\":\"USB Camera (2)\"}," +
                                 "{\"id\":\"" + id("vcam-f") + "\",\"name\":\"K\xC3\xA4mera\"}]," +
                                 "\"mics\":[{\"id\":\"" + id("mmic-a") + "\",\"name\":\"Microphone\"}," +
                                 "{\"id\":\"" + id("mmic-b") + "\",\"name\":\"Microphone (2)\"}]}\n";
    EXPECT_EQ(qvcap::device_lists_tool_output(), expected);

    testing::internal::CaptureStdout();
    qvcap::print_device_list(DeviceKind::microphone);
    // Cuts the microphone array out of the full output: 7 characters go at the front for the key
    // and its colon, and 2 at the end for the closing brace and newline. The single-list printer
    // therefore writes the bare array with no newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected.substr(expected.find("\"mics\":") + 7,
                                                                       expected.size() - expected.find("\"mics\":") - 9));

    ASSERT_EQ(qvplat::sim::set_cameras({}), qvplat::Err::ok);
    // rfind with position 0 tests for a prefix, so the microphones must still be listed when the
    // cameras are gone.
    EXPECT_EQ(qvcap::device_lists_tool_output().rfind("{\"cameras\":[],\"mics\":[{", 0), 0u);
    qvplat::fault::set("devices.enum.fail");
    EXPECT_EQ(qvcap::device_lists_tool_output(), "{\"cameras\":[],\"mics\":[]}\n");
    // The fault is process-wide and would leak into later tests. The checks before it are EXPECT,
    // not ASSERT, after the fault is set, so a failure still reaches this line.
    qvplat::fault::clear_all();
}

TEST(CaptureDevices, IdForm) {
    const std::string good(kCamId);
    EXPECT_TRUE(qvcap::is_device_id_or_empty(""));
    EXPECT_TRUE(qvcap::is_device_id_or_empty(good));
    EXPECT_FALSE(qvcap::is_device_id_or_empty(good.substr(0, 63)));
    EXPECT_FALSE(qvcap::is_device_id_or_empty(good + "0"));
    // Each changed copy keeps the length of 64, so only the character check can refuse it:
    // upper-case hex first, then a letter beyond f.
    std::string upper = good;
    upper[1] = 'A';
    EXPECT_FALSE(qvcap::is_device_id_or_empty(upper));
    std::string other = good;
    other[5] = 'g';
    EXPECT_FALSE(qvcap::is_device_id_or_empty(other));
}

}  // namespace
