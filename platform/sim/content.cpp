/*
 * Paints test pictures and generates test sounds from a description and a time or sample index,
 * keeping no state between calls. Time first becomes a frame number; the kind then selects flat
 * colour, hashed noise, drifting bars or a window painted straight from the time. Whole pictures
 * and regions go through separate code that must agree pixel for pixel, so a change to a pattern
 * belongs in both. The counter drawn over the bars can be read back from a captured copy, which
 * tells which frame was seen.
 */
#include "platform/sim/content.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <numbers>
#include <vector>

namespace qvplat::sim {
namespace {

// Each step can be undone, so different inputs give different outputs. 0 maps to 0, which is why
// hash3 adds a constant to its innermost argument.
std::uint32_t mix32(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// The nesting makes the order of the arguments matter: swapping x and y gives another value, so
// noise is not mirrored along the diagonal.
std::uint32_t hash3(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return mix32(a ^ mix32(b ^ mix32(c + 0x9e3779b9U)));
}

// rgb is 0xRRGGBB while memory holds blue first: 0xFF8000 is stored as 0x00, 0x80, 0xFF, 255.
void put(std::uint8_t* px, std::uint32_t rgb) {
    px[0] = static_cast<std::uint8_t>(rgb & 0xFF);
    px[1] = static_cast<std::uint8_t>((rgb >> 8) & 0xFF);
    px[2] = static_cast<std::uint8_t>((rgb >> 16) & 0xFF);
    px[3] = 255;
}

// Eight bar colours chosen by the seed, bright enough to tell apart.
std::uint32_t bar_colour(std::uint32_t seed, int i) {
    std::uint32_t h = hash3(seed, static_cast<std::uint32_t>(i), 17);
    // The mask 0xBF lets through at most 191, so each channel lies between 64 and 255 and cannot
    // overflow into its neighbour.
    std::uint32_t r = 64 + (h & 0xBF), g = 64 + ((h >> 8) & 0xBF), b = 64 + ((h >> 16) & 0xBF);
    return (r << 16) | (g << 8) | b;
}

void render_bars(const Content& c, std::uint32_t frame, int w, int h, std::uint8_t* bgra, std::size_t pitch) {
    std::uint32_t colours[8];
    for (int i = 0; i < 8; ++i) colours[i] = bar_colour(c.seed, i);
    // The bars drift right by one pixel per frame (wrapping), so motion shows.
    const int shift = w > 0 ? static_cast<int>(frame % static_cast<std::uint32_t>(w)) : 0;
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = bgra + static_cast<std::size_t>(y) * pitch;
        for (int x = 0; x < w; ++x) {
            // Looks up the unshifted column that has drifted to x. At width 800 and frame 805 the
            // shift is 5, so x = 0 gives -5, wraps to 795 and lands in bar 7.
            int sx = x - shift;
            if (sx < 0) sx += w;
            int bar = static_cast<int>(static_cast<std::int64_t>(sx) * 8 / w);
            put(row + static_cast<std::size_t>(x) * 4, colours[bar]);
        }
    }
}

// The right and bottom limits are exclusive and nothing is clipped here, so callers must pass a
// rectangle inside the picture.
void fill_rect(std::uint8_t* bgra, std::size_t pitch, int x0, int y0, int x1, int y1, std::uint32_t rgb) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) put(bgra + static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x) * 4, rgb);
}

// For 0x12345678 the nibbles add up to 36, and 36 & 15 gives 4. One misread nibble always changes
// the result; two swapped ones do not.
std::uint32_t check_nibble(std::uint32_t n) {
    std::uint32_t sum = 0;
    for (int i = 0; i < 8; ++i) sum += (n >> (4 * i)) & 15;
    return sum & 15;
}

// The 40 cell values (true = white) for a frame number.
void counter_bits(std::uint32_t n, bool out[counter_cells]) {
    out[0] = true;
    out[1] = false;
    out[2] = true;
    out[3] = false;
    for (int i = 0; i < 32; ++i) out[4 + i] = ((n >> (31 - i)) & 1) != 0;
    std::uint32_t chk = check_nibble(n);
    for (int i = 0; i < 4; ++i) out[36 + i] = ((chk >> (3 - i)) & 1) != 0;
}

// The weights add up to 1, so each layout yields 0 to 255 and decode_counter can use one threshold
// for all of them.
double luma_at(const std::uint8_t* p, PixelLayout layout) {
    switch (layout) {
    case PixelLayout::bgra: return 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2];
    case PixelLayout::rgb: return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    case PixelLayout::grey: return p[0];
    }
    return 0;
}

int bytes_per_pixel(PixelLayout layout) {
    switch (layout) {
    case PixelLayout::bgra: return 4;
    case PixelLayout::rgb: return 3;
    case PixelLayout::grey: return 1;
    }
    return 4;
}

// The sender's own test windows: "test_window" is its painter's picture (a
// tinted background stepping every 16 ms with a white bar moving 8 pixels a
// step), "av_flash" is white for the first 0.1 s of every 241/240 s period
// of the performance-counter line, else black, and "sync_flash" is white
// for 0.1 s from 0, 241/240 and 271/120 s of every 3.7625 s cycle.
bool painted_kind(const Content& c) {
    return c.kind == "test_window" || c.kind == "av_flash" || c.kind == "sync_flash";
}

// In 1/240 ms units the sync window's cycle and flash starts are whole numbers.
bool sync_flash_white(std::int64_t t_ms) {
    // The cycle is 3762.5 ms, or 903000 units, and a flash lasts 24000. At 1004 ms the position is
    // 240960, long past the flash at 0, so black; at 1005 ms it is 241200, 200 units into the
    // second flash, so white.
    const std::int64_t m = (t_ms * 240) % 903000;
    const std::int64_t from = m >= 542000 ? 542000 : m >= 241000 ? 241000 : 0;
    return m - from < 24000;
}

std::uint32_t painted_pixel(const Content& c, std::int64_t time_ms, int w, int x, int y) {
    // Negative times are held at 0 so that the remainders below cannot go negative.
    const std::int64_t t = std::max<std::int64_t>(time_ms, 0);
    if (c.kind == "av_flash") return (t * 240) % 241000 < 24000 ? 0xFFFFFF : 0x000000;
    if (c.kind == "sync_flash") return sync_flash_white(t) ? 0xFFFFFF : 0x000000;
    // At 1600 ms the step is 100: the bar starts at column 800 if the picture is wider than that,
    // and the background is (44, 244, 188) in red, green, blue.
    const std::int64_t step = t / 16;
    const std::uint32_t a = static_cast<std::uint32_t>(step % 256);
    // The modulus is w + 1, so left can equal w, where the bar is wholly out of view. The bar is
    // cut off at the right edge and does not reappear on the left until left wraps.
    const std::int64_t left = (step * 8) % (static_cast<std::int64_t>(w) + 1);
    if (y >= 100 && y < 220 && x >= left && x < left + 120) return 0xFFFFFF;
    return ((3 * a) % 256) << 16 | ((5 * a) % 256) << 8 | ((7 * a) % 256);
}

// Rows outside the bar are all alike, and so are the rows through it: one of
// each is made and copied.
void render_painted(const Content& c, std::int64_t time_ms, int w, int rx0, int ry0, int rx1, int ry1,
                    std::uint8_t* dst, std::size_t pitch) {
    const std::size_t row_bytes = static_cast<std::size_t>(rx1 - rx0) * 4;
    // These point at rows already written in dst: index 0 for rows outside the bar, index 1 for
    // rows through it.
    const std::uint8_t* made[2] = {nullptr, nullptr};
    for (int y = ry0; y < ry1; ++y) {
        std::uint8_t* row = dst + static_cast<std::size_t>(y - ry0) * pitch;
        // y is the row in the whole picture, not in the region, so a region that starts below row
        // 100 still finds the bar. The flash kinds have no bar and need one row.
        const int kind = c.kind == "test_window" && y >= 100 && y < 220 ? 1 : 0;
        if (made[kind] != nullptr) {
            std::memcpy(row, made[kind], row_bytes);
            continue;
        }
        for (int x = rx0; x < rx1; ++x)
            put(row + static_cast<std::size_t>(x - rx0) * 4, painted_pixel(c, time_ms, w, x, y));
        made[kind] = row;
    }
}

}  // namespace

std::uint32_t content_frame(const Content& c, std::int64_t time_ms) {
    if (time_ms <= 0) return 0;
    // A rate of zero or less means 60. At 60 frames per second, 16 ms gives 0.96 and so frame 0,
    // while 17 ms gives 1.02 and so frame 1.
    double fps = c.fps > 0 ? c.fps : 60.0;
    // Exact for whole frame rates; fractional rates use long double.
    long double frames = static_cast<long double>(time_ms) * static_cast<long double>(fps) / 1000.0L;
    auto whole = static_cast<unsigned long long>(std::floor(frames));
    return static_cast<std::uint32_t>(whole & 0xFFFFFFFFULL);
}

void draw_counter(std::uint32_t frame, int w, int h, std::uint8_t* bgra, std::size_t pitch) {
    if (w < counter_cells || h <= 0) return;
    bool bits[counter_cells];
    counter_bits(frame, bits);
    // The cell width stays fractional and each border is rounded from i * cell, so rounding errors
    // do not add up. At width 1366 a cell is 34.15 pixels; neighbours share their rounded border
    // and leave no gap.
    const double cell = static_cast<double>(w) / counter_cells;
    const int rows = std::min(h, std::max(1, static_cast<int>(std::lround(cell))));
    for (int i = 0; i < counter_cells; ++i) {
        int x0 = static_cast<int>(std::lround(i * cell));
        int x1 = static_cast<int>(std::lround((i + 1) * cell));
        fill_rect(bgra, pitch, x0, 0, std::min(x1, w), rows, bits[i] ? 0xFFFFFF : 0x000000);
    }
}

std::optional<std::uint32_t> decode_counter(const std::uint8_t* pixels, int w, int h, std::size_t pitch,
                                            PixelLayout layout) {
    // Below 80 pixels a cell would be narrower than two pixels, too little to sample away from its
    // borders.
    if (pixels == nullptr || w < counter_cells * 2 || h < 2) return std::nullopt;
    const double cell = static_cast<double>(w) / counter_cells;
    const int bpp = bytes_per_pixel(layout);
    bool bits[counter_cells];
    for (int i = 0; i < counter_cells; ++i) {
        // Average the middle half of the cell, away from blurred edges.
        int x0 = static_cast<int>(std::floor(i * cell + cell * 0.25));
        int x1 = std::max(x0 + 1, static_cast<int>(std::ceil(i * cell + cell * 0.75)));
        // At width 320 a cell is 8 pixels, so rows 2 to 5 are averaged, and for the first cell
        // columns 2 to 5 as well.
        int y0 = static_cast<int>(std::floor(cell * 0.25));
        int y1 = std::max(y0 + 1, static_cast<int>(std::ceil(cell * 0.75)));
        x1 = std::min(x1, w);
        y1 = std::min(y1, h);
        // A picture shorter than the sampled rows still gets its last row read, so n does not stay
        // 0.
        if (y0 >= y1) y0 = std::max(0, y1 - 1);
        double sum = 0;
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                sum += luma_at(pixels + static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x) * bpp, layout);
                ++n;
            }
        bits[i] = n > 0 && sum / n >= 128.0;
    }
    // The alternating sync cells turn away flat pictures, all white or all black, before the
    // number is looked at.
    if (!bits[0] || bits[1] || !bits[2] || bits[3]) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 32; ++i) n = (n << 1) | (bits[4 + i] ? 1u : 0u);
    std::uint32_t chk = 0;
    for (int i = 0; i < 4; ++i) chk = (chk << 1) | (bits[36 + i] ? 1u : 0u);
    if (chk != check_nibble(n)) return std::nullopt;
    return n;
}

void render_content(const Content& c, std::int64_t time_ms, int w, int h, std::uint8_t* bgra, std::size_t pitch) {
    if (bgra == nullptr || w <= 0 || h <= 0) return;
    const std::uint32_t frame = content_frame(c, time_ms);
    if (painted_kind(c)) {
        render_painted(c, time_ms, w, 0, 0, w, h, bgra, pitch);
    } else if (c.kind == "black") {
        fill_rect(bgra, pitch, 0, 0, w, h, 0x000000);
    } else if (c.kind == "solid") {
        fill_rect(bgra, pitch, 0, 0, w, h, c.colour & 0xFFFFFF);
    } else if (c.kind == "noise") {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint32_t v = hash3(c.seed ^ frame, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                put(bgra + static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x) * 4, v & 0xFFFFFF);
            }
    } else {
        // Every kind not named above ends up as bars. The counter is drawn after them because it
        // overwrites their top rows.
        render_bars(c, frame, w, h, bgra, pitch);
        if (c.kind == "counter") draw_counter(frame, w, h, bgra, pitch);
    }
}

void render_content_region(const Content& c, std::int64_t time_ms, int w, int h, int rx0, int ry0, int rx1, int ry1,
                           std::uint8_t* dst, std::size_t pitch) {
    // The region is cut to the picture first; if nothing remains, dst is not touched.
    // render_monitor passes spans that already lie inside the layer's picture.
    rx0 = std::max(rx0, 0);
    ry0 = std::max(ry0, 0);
    rx1 = std::min(rx1, w);
    ry1 = std::min(ry1, h);
    if (dst == nullptr || rx0 >= rx1 || ry0 >= ry1) return;
    const int rw = rx1 - rx0;
    const std::size_t row_bytes = static_cast<std::size_t>(rw) * 4;
    const std::uint32_t frame = content_frame(c, time_ms);
    if (painted_kind(c)) {
        render_painted(c, time_ms, w, rx0, ry0, rx1, ry1, dst, pitch);
        return;
    }
    if (c.kind == "black" || c.kind == "solid") {
        const std::uint32_t rgb = c.kind == "black" ? 0u : (c.colour & 0xFFFFFF);
        for (int x = 0; x < rw; ++x) put(dst + static_cast<std::size_t>(x) * 4, rgb);
        // Copies only the pixels of the region, so bytes between row_bytes and pitch keep what
        // they held. In a composed monitor those bytes belong to neighbouring spans.
        for (int y = 1; y < ry1 - ry0; ++y) std::memcpy(dst + static_cast<std::size_t>(y) * pitch, dst, row_bytes);
        return;
    }
    if (c.kind == "noise") {
        for (int y = ry0; y < ry1; ++y) {
            std::uint8_t* row = dst + static_cast<std::size_t>(y - ry0) * pitch;
            for (int x = rx0; x < rx1; ++x) {
                // The hash takes picture coordinates, not region ones, so a noise window cut into
                // several spans shows the same grain as when drawn whole.
                std::uint32_t v = hash3(c.seed ^ frame, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                put(row + static_cast<std::size_t>(x - rx0) * 4, v & 0xFFFFFF);
            }
        }
        return;
    }
    // Bars are the same on every row: make one row, then copy it. The counter
    // band along the top is one more row, the same for all its rows.
    std::uint32_t colours[8];
    for (int i = 0; i < 8; ++i) colours[i] = bar_colour(c.seed, i);
    // A non-empty region implies w is at least 1, so this remainder cannot divide by zero.
    const int shift = static_cast<int>(frame % static_cast<std::uint32_t>(w));
    auto bars_row = [&](std::uint8_t* out) {
        for (int x = rx0; x < rx1; ++x) {
            int sx = x - shift;
            if (sx < 0) sx += w;
            int bar = static_cast<int>(static_cast<std::int64_t>(sx) * 8 / w);
            put(out + static_cast<std::size_t>(x - rx0) * 4, colours[bar]);
        }
    };
    // Must follow the limits and rounding of draw_counter: no band below 40 pixels of width,
    // otherwise one cell's height, such as 48 rows at width 1920.
    int band = 0;
    if (c.kind == "counter" && w >= counter_cells) {
        const double cell = static_cast<double>(w) / counter_cells;
        band = std::min(h, std::max(1, static_cast<int>(std::lround(cell))));
    }
    const std::uint8_t* plain = nullptr;
    const std::uint8_t* banded = nullptr;
    std::vector<std::uint8_t> band_row;
    for (int y = ry0; y < ry1; ++y) {
        std::uint8_t* row = dst + static_cast<std::size_t>(y - ry0) * pitch;
        if (y < band) {
            // The band row is built on first use, so a region starting below the band does not pay
            // for it. band_row is sized once, which keeps the pointer to its data valid.
            if (banded == nullptr) {
                bool bits[counter_cells];
                counter_bits(frame, bits);
                band_row.resize(row_bytes);
                const double cell = static_cast<double>(w) / counter_cells;
                for (int i = 0; i < counter_cells; ++i) {
                    // Each cell is cut to the region's columns; a cell wholly outside gets x0 >=
                    // x1 and draws nothing.
                    int x0 = std::max(static_cast<int>(std::lround(i * cell)), rx0);
                    int x1 = std::min(static_cast<int>(std::lround((i + 1) * cell)), rx1);
                    for (int x = x0; x < x1; ++x)
                        put(band_row.data() + static_cast<std::size_t>(x - rx0) * 4, bits[i] ? 0xFFFFFF : 0x000000);
                }
                banded = band_row.data();
            }
            std::memcpy(row, banded, row_bytes);
        } else if (plain == nullptr) {
            bars_row(row);
            plain = row;
        } else {
            std::memcpy(row, plain, row_bytes);
        }
    }
}

void render_sound(const Sound& s, std::int64_t first_sample, std::size_t frames, float* out) {
    if (out == nullptr) return;
    // Decibels below full scale become a factor: 0 gives 1.0 and -20 gives 0.1.
    const double amp = std::pow(10.0, s.dbfs / 20.0);
    const double two_pi = 2.0 * std::numbers::pi;
    // Phase of a tone at sample n, kept precise for large n.
    auto phase = [](double hz, std::int64_t n) {
        // Whole seconds and the remaining samples are handled apart, so the large part drops its
        // full cycles before the sum. For 440.5 Hz at sample 72000, one second leaves 0.5 and
        // 24000 samples add 220.25, so the phase is 0.75.
        std::int64_t secs = n / sound_rate;
        std::int64_t rest = n % sound_rate;
        double cycles = std::fmod(static_cast<double>(secs) * hz, 1.0) + static_cast<double>(rest) * hz / sound_rate;
        return cycles - std::floor(cycles);
    };
    for (std::size_t i = 0; i < frames; ++i) {
        // Samples before index 0 repeat sample 0. Each sample depends on its index alone, so a
        // sound rendered in blocks joins up exactly.
        const std::int64_t n = std::max<std::int64_t>(0, first_sample + static_cast<std::int64_t>(i));
        // An unknown kind keeps this 0 and is silent.
        double v = 0.0;
        if (s.kind == "sine") {
            v = amp * std::sin(two_pi * phase(s.hz, n));
        } else if (s.kind == "square") {
            v = phase(s.hz, n) < 0.5 ? amp : -amp;
        } else if (s.kind == "noise") {
            // Both halves of the index go into the hash, so the noise does not simply repeat after
            // 2^32 samples.
            std::uint32_t r = hash3(s.seed, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n >> 32));
            // Maps 0 to 4294967295 onto -1 to 1 before scaling.
            v = amp * (static_cast<double>(r) / 2147483647.5 - 1.0);
        } else if (s.kind == "av_beeps") {
            // 50 ms of 1 kHz at the start of every 241/240 s (48200 samples).
            const std::int64_t k = n % 48200;
            // The phase counts from the beep's own start, so each beep begins at a zero crossing.
            // 2400 samples at 48 per cycle are 50 whole cycles, so it also ends near zero.
            v = k < 2400 ? amp * std::sin(two_pi * phase(1000.0, k)) : 0.0;
        } else if (s.kind == "sync_beeps") {
            // 60 ms of 1 kHz from each flash start of "sync_flash": samples
            // 0, 48200 and 108400 of every 180600 (3.7625 s).
            const std::int64_t k = n % 180600;
            // j is the distance from the latest beep start: k = 50000 gives 1800, inside a beep,
            // and k = 60000 gives 11800, silence.
            const std::int64_t j = k >= 108400 ? k - 108400 : k >= 48200 ? k - 48200 : k;
            v = j < 2880 ? amp * std::sin(two_pi * phase(1000.0, j)) : 0.0;
        } else if (s.kind == "beeps") {
            // A tenth of a second of tone at the start of each second.
            v = (n % sound_rate) < sound_rate / 10 ? amp * std::sin(two_pi * phase(1000.0, n)) : 0.0;
        } else if (s.kind == "music") {
            // A new chord every half second, from a pentatonic scale chosen by the seed.
            static const double scale[] = {220.0, 246.94, 277.18, 329.63, 369.99, 440.0, 493.88, 554.37};
            std::int64_t beat = n / (sound_rate / 2);
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) {
                // The notes depend on the seed and the half-second number, so any block can be
                // rendered without the ones before it. The same note may be picked twice.
                std::uint32_t pick = hash3(s.seed, static_cast<std::uint32_t>(beat), static_cast<std::uint32_t>(k)) % 8;
                sum += std::sin(two_pi * phase(scale[pick], n));
            }
            // Dividing by the three voices keeps the peak within amp even when all of them line
            // up.
            v = amp * sum / 3.0;
        }
        // Left and right carry the same value.
        out[2 * i] = static_cast<float>(v);
        out[2 * i + 1] = static_cast<float>(v);
    }
}

}  // namespace qvplat::sim
