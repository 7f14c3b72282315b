// Lifetimes under churn: captures started, stopped, reset and re-armed while
// frames arrive as fast as the simulated monitor refreshes, and duplication
// threads started and ended. Meant for the sanitizer build: a handler that
// touched a freed capture would show here.
#include <gtest/gtest.h>

#include <random>

#include "capture/dxgi_capture.h"
#include "capture/monitor_numbering.h"
#include "capture/wgc_capture.h"
#include "tests/capture/support/capture_env.h"

namespace {

using qvtest::kGameHwnd;

class CaptureStress : public qvtest::CaptureEnv {
protected:
    void SetUp() override {
        CaptureEnv::SetUp();
        // A fast monitor: frames every millisecond.
        auto adapters = qvplat::sim::machine()->adapters;
        adapters[0].outputs[0].refresh_num = 1000;
        ASSERT_EQ(qvplat::sim::set_adapters(adapters), qvplat::Err::ok);
    }
};

TEST_F(CaptureStress, StartStopResetWhileFramesArrive) {
    std::mt19937 rng(11);
    const int modes[] = {0, 1, 2, 3};
    std::unique_ptr<qvcap::Cap> holder;
    // Frames do arrive here before the churn starts.
    qvcap::capture_settings().mode = 0;
    holder = qvcap::start_window_capture(kGameHwnd, device, latest, counter, false);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(eventually([&] { return latest.frame_count.load() > 0; }));
    for (int round = 0; round < 150; ++round) {
        qvcap::capture_settings().mode = modes[rng() % 4];
        if (!holder) holder = qvcap::start_window_capture(kGameHwnd, device, latest, counter, rng() % 2 == 0);
        ASSERT_TRUE(holder);
        const int steps = static_cast<int>(rng() % 6);
        for (int s = 0; s < steps; ++s) {
            switch (rng() % 5) {
            case 0: holder->stop(); break;
            case 1: holder->watch(rng() % 3 == 0, qvcap::qpc_seconds(), round * 10 + s); break;
            case 2: {
                qvplat::gpu::DeviceLockGuard lock(device->multithread());
                latest.take(true);
                break;
            }
            case 3: std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000)); break;
            default:
                if (!holder->started()) {
                    if (!holder->pool()) holder->prepare_session();
                    holder->start();
                }
            }
        }
        // Reset with a fresh capture or with none, while frames may be in flight.
        if (rng() % 2 == 0)
            qvcap::cap_reset(holder, qvcap::start_window_capture(kGameHwnd, device, latest, counter, false));
        else
            qvcap::cap_reset(holder);
    }
    qvcap::cap_reset(holder);
}

TEST_F(CaptureStress, DuplicationThreadsComeAndGo) {
    qvcap::capture_settings().mode = 0;
    auto out = qvcap::find_dxgi_output(0);
    ASSERT_TRUE(out);
    testing::internal::CaptureStdout();
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        auto rec = std::make_unique<qvcap::DxgiCapture>();
        qvcap::dup_pause_set(*rec, false);
        ASSERT_TRUE(qvcap::start_dxgi_capture(*rec, *out, *device, latest, counter, true));
        if (round == 0) {
            ASSERT_TRUE(eventually([&] { return latest.frame_count.load() > 0; }));
        }
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
            qvcap::dup_pause_set(*rec, rng() % 2 == 0);
            qvplat::gpu::DeviceLockGuard lock(device->multithread());
            latest.take(true);
        }
        rec.reset();  // stops and joins
    }
    testing::internal::GetCapturedStdout();
}

}  // namespace
