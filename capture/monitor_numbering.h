#pragma once
// Monitor numbers: the outputs attached to the desktop, adapter by adapter and
// output by output, numbered 1, 2, 3 ...; 0 is the main monitor (the attached
// output at desktop 0,0).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/desktop.h"

namespace qvcap {

struct DxgiOutput {
    int number = 0;               // 1-based
    std::uint32_t adapter = 0;    // adapter index
    std::uint32_t output = 0;     // output index on the adapter
    std::string device;           // "\\.\DISPLAY1"
    qvplat::ScreenRect rect;
    qvplat::MonitorHandle monitor = 0;
};

// The attached outputs of a list of outputs, numbered.
std::vector<DxgiOutput> number_outputs(const std::vector<qvplat::MonitorInfo>& all);

// The output by number (0 = main), none when there is no such attached output.
std::optional<DxgiOutput> find_dxgi_output(int number);

// The number of the main monitor, 0 with at most one monitor or when none is
// at 0,0. Cached per monitor count.
int main_display_index(int count);

struct DisplayOutput {
    std::int32_t number = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t main = 0;        // 1 for the output at desktop 0,0
};
// Up to eight outputs.
std::vector<DisplayOutput> list_display_outputs();

// The desktop rectangle of a monitor by number; the primary monitor's for 0,
// a negative number or a number no attached output has.
qvplat::ScreenRect monitor_rect(int number);

}  // namespace qvcap
