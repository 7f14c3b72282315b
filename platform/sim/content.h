#pragma once
// Picture and sound content of the simulated machine. Everything here is a
// pure function of the content description and the time given, so every
// process renders the same frame for the same instant. The system's
// processes pass the tick count (platform/system/clock.h, the same in every process)
// as the time, so a frame number read from a picture tells when it was made.
//
// The frame counter: a "counter" picture carries its frame number along its
// top edge as one row of 40 square cells, each black or white, the cell
// width being picture width / 40:
//   cells 0-3    white, black, white, black (sync)
//   cells 4-35   the 32-bit frame number, most significant bit first (white = 1)
//   cells 36-39  a check: the sum of the number's eight nibbles, mod 16
// The cells are large enough to survive scaling to 320 pixels wide and lossy
// encoding; decode_counter reads them back from any scaled copy.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/sim/machine.h"

namespace qvplat::sim {

inline constexpr int counter_cells = 40;
inline constexpr int sound_rate = 48000;

// The frame number of content at time_ms: floor(time_ms * fps / 1000),
// taken modulo 2^32 (negative times count as 0).
std::uint32_t content_frame(const Content& c, std::int64_t time_ms);

// Renders content at time_ms into a width x height B8G8R8A8 picture (alpha
// 255); pitch is the byte distance between rows (at least width * 4).
void render_content(const Content& c, std::int64_t time_ms, int width, int height, std::uint8_t* bgra,
                    std::size_t pitch);

// Renders the part [rx0, rx1) x [ry0, ry1) of a width x height picture of the
// content at time_ms; dst is where pixel (rx0, ry0) goes, pitch its row
// distance. The pixels are those render_content gives at the same places.
void render_content_region(const Content& c, std::int64_t time_ms, int width, int height, int rx0, int ry0, int rx1,
                           int ry1, std::uint8_t* dst, std::size_t pitch);

// Composes one monitor of the machine at time_ms: the output's wallpaper, then
// every visible, not minimised window in z-order (bottom first), each with
// its content placed at its rectangle and clipped to the monitor. A window
// with a display affinity other than 0 shows black. The picture is the
// monitor's size (rect width x height). False when there is no such output.
// Only what shows is drawn (platform/sim/compose.cpp).
bool render_monitor(const Machine& m, std::size_t adapter, std::size_t output, std::int64_t time_ms,
                    std::uint8_t* bgra, std::size_t pitch);

// A value that changes whenever the composed picture of the monitor at
// time_ms differs from the one before: the wallpaper and the windows over
// the monitor, their places and states, and the frame numbers of the ones
// that animate ("solid" and "black" are still). 0 when there is no such output.
std::uint64_t monitor_scene(const Machine& m, std::size_t adapter, std::size_t output, std::int64_t time_ms);

// Whether content changes with time.
bool content_animates(const Content& c);

// Draws the frame-number cells of `frame` along the top of a picture.
void draw_counter(std::uint32_t frame, int width, int height, std::uint8_t* bgra, std::size_t pitch);

enum class PixelLayout { bgra, rgb, grey };

// Reads the frame number from a picture (scaled or encoded copies included).
// nullopt when the sync cells or the check do not match, or the picture is
// narrower than counter_cells * 2 pixels.
std::optional<std::uint32_t> decode_counter(const std::uint8_t* pixels, int width, int height, std::size_t pitch,
                                            PixelLayout layout);

// Renders `frames` stereo frames of the sound starting at sample index
// first_sample (48000 per second) into out (2 * frames floats, interleaved).
void render_sound(const Sound& s, std::int64_t first_sample, std::size_t frames, float* out);

}  // namespace qvplat::sim
