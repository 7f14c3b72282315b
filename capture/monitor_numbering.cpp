/*
 * Turns the platform's list of outputs into a numbering and answers lookups against it.
 * number_outputs assigns the numbers; the lookups fetch the monitors and pass them through it, so
 * their numbers agree as long as the desktop does not change between calls. main_display_index
 * differs in keeping its last answer, shared by all callers under a mutex.
 */
#include "capture/monitor_numbering.h"

#include <mutex>

namespace qvcap {

std::vector<DxgiOutput> number_outputs(const std::vector<qvplat::MonitorInfo>& all) {
    std::vector<DxgiOutput> out;
    int n = 0;
    for (const auto& m : all) {
        // Skipped before a number is taken, so detached outputs leave no gap: attached, detached,
        // attached gives 1 and 2.
        if (!m.attached) continue;
        DxgiOutput o;
        o.number = ++n;
        o.adapter = m.adapter;
        o.output = m.output;
        o.device = m.device;
        o.rect = m.rect;
        o.monitor = m.handle;
        out.push_back(o);
    }
    return out;
}

std::optional<DxgiOutput> find_dxgi_output(int number) {
    for (const auto& o : number_outputs(qvplat::monitors())) {
        if (number == 0 ? (o.rect.left == 0 && o.rect.top == 0) : o.number == number) return o;
    }
    return std::nullopt;
}

int main_display_index(int count) {
    if (count <= 1) return 0;
    static std::mutex mu;
    static int cached_count = -1;
    static int cached = 0;
    // Held through the query as well, so the cached count and answer stay a matching pair.
    std::lock_guard lk(mu);
    if (count == cached_count) return cached;
    int answer = 0;
    for (const auto& o : number_outputs(qvplat::monitors()))
        if (o.rect.left == 0 && o.rect.top == 0) {
            answer = o.number;
            break;
        }
    cached = answer;
    cached_count = count;
    return answer;
}

std::vector<DisplayOutput> list_display_outputs() {
    std::vector<DisplayOutput> out;
    for (const auto& o : number_outputs(qvplat::monitors())) {
        if (out.size() == 8) break;
        out.push_back(DisplayOutput{o.number, o.rect.width(), o.rect.height(),
                                    (o.rect.left == 0 && o.rect.top == 0) ? 1 : 0});
    }
    return out;
}

qvplat::ScreenRect monitor_rect(int number) {
    // The primary monitor: the one holding the point 0,0 (the first monitor
    // when none does, as the call falls back to the primary).
    const auto all = qvplat::monitors();
    qvplat::ScreenRect primary;
    bool have = false;
    for (const auto& m : all)
        if (m.attached && m.rect.left <= 0 && m.rect.top <= 0 && m.rect.right > 0 && m.rect.bottom > 0) {
            primary = m.rect;
            have = true;
            break;
        }
    if (!have)
        for (const auto& m : all)
            if (m.attached) {
                primary = m.rect;
                break;
            }
    if (number <= 0) return primary;
    // Searches the list the primary came from, so both answers describe the same desktop state.
    for (const auto& o : number_outputs(all))
        if (o.number == number) return o.rect;
    return primary;
}

}  // namespace qvcap
