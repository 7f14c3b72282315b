/*
 * Adds windows to a simulated machine and checks the class name read back through their handles,
 * including the length limit and unknown handles.
 */
#include "common/text/window_class.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sim/control.h"

namespace {

// Only the handle and the class name vary between the tests' windows.
qvplat::sim::Window window(std::uint64_t hwnd, std::string cls) {
    qvplat::sim::Window w;
    w.hwnd = hwnd;
    w.pid = 4194400;
    w.title = "t";
    w.cls = std::move(cls);
    w.rect = {0, 0, 100, 100};
    return w;
}

TEST(WindowClassName, NameOrEmptyAndCutAt255Units) {
    qvplat::sim::TempMachine machine;
    const std::string long_ascii(300, 'c');
    // 254 ASCII units then an emoji (two units): the cut falls inside the pair.
    const std::string split_pair = std::string(254, 'e') + "\xF0\x9F\x98\x80" + "tail";
    ASSERT_EQ(qvplat::sim::add_window(window(0x1001, "UnityWndClass")), qvplat::Err::ok);
    ASSERT_EQ(qvplat::sim::add_window(window(0x1002, long_ascii)), qvplat::Err::ok);
    ASSERT_EQ(qvplat::sim::add_window(window(0x1003, split_pair)), qvplat::Err::ok);

    EXPECT_EQ(qv::window_class_name(0x1001), "UnityWndClass");
    EXPECT_EQ(qv::window_class_name(0x1002), std::string(255, 'c'));
    // The limit counts UTF-16 units, not bytes. 254 letters and the first half of the emoji make
    // 255, and the lone half is dropped rather than turned into a replacement character.
    EXPECT_EQ(qv::window_class_name(0x1003), std::string(254, 'e'));
    EXPECT_EQ(qv::window_class_name(0x9999), "");
    EXPECT_EQ(qv::window_class_name(0), "");
}

}  // namespace
