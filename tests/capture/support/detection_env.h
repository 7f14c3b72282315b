#pragma once
// A test base for detection: a fresh simulated machine per test, a fake tick
// clock for the caches, and no cached answers or notices left from earlier.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "capture/anticheat.h"
#include "platform/fault.h"
#include "platform/sim/control.h"

namespace qvtest {

class DetectionEnv : public ::testing::Test {
protected:
    void use_machine(const qvplat::sim::Machine& m) {
        machine_.reset();
        machine_ = std::make_unique<qvplat::sim::TempMachine>(m);
        qvcap::reset_detection_state_for_test();
    }
    void SetUp() override {
        qvcap::set_tick_source_for_test([this] { return now.load(); });
        qvcap::reset_detection_state_for_test();
        use_machine(qvplat::sim::basic_machine());
    }
    void TearDown() override {
        qvcap::set_tick_source_for_test(nullptr);
        qvcap::reset_detection_state_for_test();
        qvplat::fault::clear_all();
        machine_.reset();
    }

    std::atomic<std::uint64_t> now{1'000'000};

private:
    std::unique_ptr<qvplat::sim::TempMachine> machine_;
};

}  // namespace qvtest
