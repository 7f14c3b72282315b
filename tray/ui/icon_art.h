#pragma once
// The tray's icons, drawn at build time (tray/ui/icon_art/) and embedded:
// ten pictures (five tray states, each plain and "_ATTENTION") at 16, 20, 24,
// 32 and 48 px, 0xAARRGGBB with straight alpha, rows top-down.
#include <cstddef>
#include <cstdint>

namespace qv {

struct EmbeddedIcon {
    const char* name;            // "TRAY_LIVE_ATTENTION"
    int size;
    const std::uint32_t* pixels; // size * size
};

extern const EmbeddedIcon embedded_tray_icons[];
extern const std::size_t embedded_tray_icon_count;

}  // namespace qv
