// The CPU texture stand-in: descriptions it refuses, NV12 copies, staging
// maps, the recursive device lock and adapters from the simulated machine.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/gpu/device.h"
#include "platform/sim/control.h"
#include "platform/process/thread_start.h"

namespace gpu = qvplat::gpu;

TEST(GpuTexture, RefusesBadDescriptions) {
    // The initialisers give width, height, slice count, format, usage, bind flags and CPU access.
    // NV12 needs even sides because a chroma pair covers 2x2 pixels; a staging texture needs CPU
    // access and no bind flags, while a default one must not ask for CPU access.
    struct Case { gpu::TextureDesc d; bool ok; };
    const Case cases[] = {
        {{64, 32, 1, gpu::Format::bgra8}, true},
        {{0, 32, 1, gpu::Format::bgra8}, false},
        {{64, 32, 0, gpu::Format::bgra8}, false},
        {{63, 32, 1, gpu::Format::nv12}, false},
        {{64, 31, 1, gpu::Format::nv12}, false},
        {{64, 32, 4, gpu::Format::nv12, gpu::Usage::default_usage, gpu::bind_render_target}, true},
        {{64, 32, 1, gpu::Format::bgra8, gpu::Usage::staging, gpu::bind_shader_resource, gpu::cpu_access_read}, false},
        {{64, 32, 1, gpu::Format::bgra8, gpu::Usage::staging, 0, 0}, false},
        {{64, 32, 1, gpu::Format::bgra8, gpu::Usage::default_usage, 0, gpu::cpu_access_read}, false},
    };
    for (const auto& c : cases) {
        std::shared_ptr<gpu::Texture> t;
        EXPECT_EQ(gpu::Texture::create(c.d, t) == gpu::s_ok, c.ok) << c.d.width << "x" << c.d.height;
        // A refusal must also leave the pointer null, so a caller can't go on with a half-made
        // texture.
        EXPECT_EQ(t != nullptr, c.ok);
    }
}

TEST(GpuTexture, Nv12RegionCopyMovesLumaAndChromaIntoTheRightSlice) {
    qvplat::sim::TempMachine machine;
    std::shared_ptr<gpu::Device> dev;
    ASSERT_EQ(gpu::Device::create(0, dev), gpu::s_ok);
    std::shared_ptr<gpu::Texture> src, arr, stage;
    ASSERT_EQ(dev->create_texture({16, 8, 1, gpu::Format::nv12}, src), gpu::s_ok);
    ASSERT_EQ(dev->create_texture({32, 16, 3, gpu::Format::nv12}, arr), gpu::s_ok);
    ASSERT_EQ(dev->create_texture({32, 16, 3, gpu::Format::nv12, gpu::Usage::staging, 0, gpu::cpu_access_read}, stage),
              gpu::s_ok);
    // Source and target slice get different values in all three components, so a check below can
    // tell copied bytes from untouched ones.
    dev->clear_nv12(*src, 0, 200, 10, 20);
    dev->clear_nv12(*arr, 2, 16, 128, 128);
    // Right and bottom are exclusive: 8x4 pixels from (2, 2). Placed at (4, 8) they cover luma
    // columns 4 to 11 and rows 8 to 11, and in the chroma plane bytes 4 to 11 of rows 4 and 5.
    gpu::Box box{2, 2, 10, 6};
    ASSERT_EQ(dev->copy_subresource_region(*arr, 2, 4, 8, *src, 0, &box), gpu::s_ok);
    // odd positions split a chroma pair and are refused
    EXPECT_EQ(dev->copy_subresource_region(*arr, 2, 3, 8, *src, 0, &box), gpu::e_invalidarg);
    // a target rectangle that leaves the texture is refused
    EXPECT_EQ(dev->copy_subresource_region(*arr, 2, 28, 8, *src, 0, &box), gpu::e_invalidarg);
    // The array has slices 0 to 2, so 3 is one past the end.
    EXPECT_EQ(dev->copy_subresource_region(*arr, 3, 0, 0, *src, 0, nullptr), gpu::e_invalidarg);
    // The array texture has no CPU access and can't be mapped, so its bytes are read through a
    // staging copy of the same shape.
    ASSERT_EQ(dev->copy_resource(*stage, *arr), gpu::s_ok);

    gpu::Mapped m;
    ASSERT_EQ(dev->map(*stage, 2, gpu::MapKind::read, m), gpu::s_ok);
    EXPECT_EQ(m.row_pitch % 64, 0u);
    // Rows are row_pitch bytes apart, which may be more than the 32 bytes of a row's pixels, so
    // the width must not be used as the step.
    auto y = [&](int r, int c) { return m.data[r * m.row_pitch + c]; };
    // Chroma starts after the 16 luma rows with the same pitch, U on even bytes and V on odd ones.
    auto uv = [&](int r, int c) { return m.data[(16 + r) * m.row_pitch + c]; };
    EXPECT_EQ(y(8, 4), 200);
    EXPECT_EQ(y(11, 11), 200);
    EXPECT_EQ(y(12, 4), 16);
    EXPECT_EQ(y(8, 12), 16);
    EXPECT_EQ(uv(4, 4), 10);
    EXPECT_EQ(uv(4, 5), 20);
    EXPECT_EQ(uv(5, 11), 20);
    EXPECT_EQ(uv(6, 4), 128);
    EXPECT_EQ(uv(4, 12), 128);
    // mapping twice, or for writing without write access, is refused
    gpu::Mapped again;
    EXPECT_EQ(dev->map(*stage, 2, gpu::MapKind::read, again), gpu::e_invalidarg);
    EXPECT_EQ(dev->map(*stage, 1, gpu::MapKind::write, again), gpu::e_invalidarg);
    EXPECT_EQ(dev->map(*arr, 0, gpu::MapKind::read, again), gpu::e_invalidarg);
    dev->unmap(*stage, 2);
    EXPECT_EQ(dev->map(*stage, 2, gpu::MapKind::read, again), gpu::s_ok);
}

TEST(GpuDevice, LockIsRecursiveAndExcludesOtherThreadsOnlyWhenProtected) {
    gpu::MultithreadLock lock;
    // False is no refusal here: the exclusion checked below depends on protection being on.
    EXPECT_FALSE(lock.set_multithread_protected(true));
    lock.enter();
    lock.enter();  // the same thread nests
    std::atomic<bool> other_got_in{false};
    auto t = qvplat::start_thread("lock-probe", [&] {
        gpu::DeviceLockGuard g(lock);
        other_got_in = true;
    });
    // Gives the probe time to reach the lock while both enters are still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(other_got_in);
    lock.leave();
    // The probe gets in after this second leave; with one missing, the join below would never
    // return.
    lock.leave();
    t.join();
    EXPECT_TRUE(other_got_in);
}

TEST(GpuDevice, AdaptersCarryTheSimulatedVendor) {
    auto m = qvplat::sim::basic_machine();
    m.adapters.resize(2);
    m.adapters[0].vendor = gpu::vendor_amd;
    m.adapters[1].vendor = gpu::vendor_intel;
    // The altered description must be in place before the adapters are listed, since the list is
    // read from the simulated machine.
    qvplat::sim::TempMachine machine(m);
    auto list = gpu::adapters();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(gpu::vendor_name(list[0].vendor_id), "amd");
    EXPECT_STREQ(gpu::vendor_name(list[1].vendor_id), "intel");
    std::shared_ptr<gpu::Device> dev;
    ASSERT_EQ(gpu::Device::create(1, dev), gpu::s_ok);
    EXPECT_EQ(dev->vendor_id(), gpu::vendor_intel);
    EXPECT_EQ(gpu::Device::create(2, dev), gpu::e_invalidarg);
    // the basic machine's one monitor hangs off the first adapter
    const auto outs = gpu::adapter_outputs(0);
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].right - outs[0].left, 1920);
    EXPECT_TRUE(gpu::adapter_outputs(1).empty());
}
