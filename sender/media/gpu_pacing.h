#pragma once
// What the start-up and the loop ask of the GPU besides pictures: the GPU
// thread priority, and after each conversion either a wait until the device
// has done it (--gpu-sync) or a flush of the immediate context (--flush).
#include <cstdint>
#include <memory>
#include <string>

#include "platform/gpu/device.h"

namespace qvsend {

// Sets the GPU thread priority and gives the start-up line for it.
std::string apply_gpu_priority(qvplat::gpu::Device& device, int priority);

struct GpuSettle {
    bool gpu_sync = false;
    bool flush = false;
    std::unique_ptr<qvplat::gpu::EventQuery> query;   // made on first use
    bool query_failed = false;                      // no query: no wait either
};

// Runs after a blit, inside the device lock.
void settle_after_blit(qvplat::gpu::Device& device, GpuSettle& g);

}  // namespace qvsend
