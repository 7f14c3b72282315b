/*
 * Sets the GPU thread priority and settles the device after a blit, where waiting takes precedence
 * over flushing.
 */
#include "sender/media/gpu_pacing.h"

#include "common/text/printf_text.h"

namespace qvsend {

namespace gpu = qvplat::gpu;

std::string apply_gpu_priority(gpu::Device& device, int priority) {
    const bool ok = device.set_gpu_thread_priority(priority) == gpu::s_ok;
    return qv::printf_text("GPU thread priority %d: %s\n", priority, ok ? "set" : "refused");
}

namespace {
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
}  // namespace

void settle_after_blit(gpu::Device& device, GpuSettle& g) {
    if (g.gpu_sync) {
        // Creation is tried once; a failure is remembered and later calls return without waiting.
        // The loop below spins only while the result is s_false, so an error code ends it too.
        if (!g.query && !g.query_failed) g.query_failed = device.create_event_query(g.query) != gpu::s_ok;
        if (!g.query) return;
        device.end_query(*g.query);
        while (device.get_query_data(*g.query) == gpu::s_false) cpu_pause();
    } else if (g.flush) {
        device.flush();
    }
}

}  // namespace qvsend
