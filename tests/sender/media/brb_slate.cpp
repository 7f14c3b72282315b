// The Be-right-back slate as the sender's texture (the drawing itself is
// tested in tests/slate).
#include <gtest/gtest.h>

#include "platform/sim/control.h"
#include "remote/slate/brb_slate.h"
#include "sender/media/brb_slate.h"

namespace {

using namespace qvsend;

// Creates a device on a simulated machine, makes the slate texture on it and reads the first pixel
// back. Bytes 0, 2 and 3 are blue, red and an opaque alpha. The machine has to exist before the
// device is created, and a zero width gives no texture.
TEST(SenderSlate, TextureHoldsThePixels) {
    qvplat::sim::TempMachine machine(qvplat::sim::basic_machine());
    std::shared_ptr<qvplat::gpu::Device> dev;
    ASSERT_EQ(qvplat::gpu::Device::create(0, dev), qvplat::gpu::s_ok);
    auto t = make_slate_texture(*dev, 320, 180);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->desc().width, 320u);
    EXPECT_EQ(t->desc().bind_flags, qvplat::gpu::bind_shader_resource | qvplat::gpu::bind_render_target);
    const std::uint8_t* p = t->slice(0);
    EXPECT_EQ(p[0], qvremote::slate_b);
    EXPECT_EQ(p[2], qvremote::slate_r);
    EXPECT_EQ(p[3], 255);
    EXPECT_FALSE(make_slate_texture(*dev, 0, 180));
}

}  // namespace
