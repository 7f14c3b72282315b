// Composing a monitor from the simulated windows. Only what shows is drawn:
// the monitor is cut into bands of rows over which the same windows cover
// it, each band's rows are split into the spans each window (or the
// wallpaper) shows in, and every span is rendered once, straight into place.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/sim/content.h"

namespace qvplat::sim {
namespace {

// left and top may be negative: a window 300 wide that starts 100 pixels left of the monitor has
// left = -100, x0 = 0 and x1 = 200, so its first drawn column is picture column 100.
struct Layer {
    const Content* content = nullptr;  // none: black (display affinity)
    int left = 0, top = 0, width = 0, height = 0;  // content rectangle, monitor coordinates
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;            // the part on the monitor
};

// Half-open columns [x0, x1) of one band. layer is null while the columns are still open; in a
// claimed span it points into the layers vector, which must not grow while spans exist.
struct Span {
    int x0, x1;
    const Layer* layer;
};

const Content& black_content() {
    static const Content c{"black", 0, 60.0, 0};
    return c;
}

}  // namespace

bool render_monitor(const Machine& m, std::size_t adapter, std::size_t output, std::int64_t time_ms,
                    std::uint8_t* bgra, std::size_t pitch) {
    if (adapter >= m.adapters.size() || output >= m.adapters[adapter].outputs.size() || bgra == nullptr) return false;
    const Output& o = m.adapters[adapter].outputs[output];
    const int mw = o.rect.width(), mh = o.rect.height();
    if (mw <= 0 || mh <= 0) return false;

    // Windows on this monitor, topmost first, then the wallpaper.
    std::vector<Layer> layers;
    layers.reserve(m.windows.size() + 1);
    for (const Window& w : m.windows) {
        if (!w.visible || w.minimised || w.rect.width() <= 0 || w.rect.height() <= 0) continue;
        Layer l;
        l.content = w.affinity != 0 ? &black_content() : &w.content;
        l.left = w.rect.left - o.rect.left;
        l.top = w.rect.top - o.rect.top;
        l.width = w.rect.width();
        l.height = w.rect.height();
        l.x0 = std::max(l.left, 0);
        l.y0 = std::max(l.top, 0);
        l.x1 = std::min(l.left + l.width, mw);
        l.y1 = std::min(l.top + l.height, mh);
        if (l.x0 >= l.x1 || l.y0 >= l.y1) continue;
        layers.push_back(l);
    }
    // The wallpaper goes last and covers the whole monitor, so it claims whatever columns the
    // windows leave open and no pixel stays unwritten.
    Layer wall;
    wall.content = &o.content;
    wall.width = mw;
    wall.height = mh;
    wall.x1 = mw;
    wall.y1 = mh;
    layers.push_back(wall);

    // A 1080-row monitor with one window over rows 100 to 400 gets the edges 0, 100, 400, 1080,
    // hence three bands.
    std::vector<int> edges{0, mh};
    for (const Layer& l : layers) {
        edges.push_back(l.y0);
        edges.push_back(l.y1);
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

    std::vector<Span> open, next, spans;
    for (std::size_t b = 0; b + 1 < edges.size(); ++b) {
        const int by0 = edges[b], by1 = edges[b + 1];
        if (by0 >= by1) continue;
        // Walk the layers top first, giving each the still-open parts of its columns.
        open.assign(1, Span{0, mw, nullptr});
        spans.clear();
        for (const Layer& l : layers) {
            if (open.empty()) break;
            // Both row limits of each layer are band edges, so a layer covers a band fully or not
            // at all.
            if (l.y0 > by0 || l.y1 < by1) continue;
            next.clear();
            for (const Span& s : open) {
                const int a = std::max(s.x0, l.x0), z = std::min(s.x1, l.x1);
                if (a >= z) {
                    next.push_back(s);
                    continue;
                }
                // With 0 to 1920 open, a window over 300 to 800 takes that span and leaves 0 to
                // 300 and 800 to 1920 for the layers below.
                spans.push_back(Span{a, z, &l});
                if (s.x0 < a) next.push_back(Span{s.x0, a, nullptr});
                if (z < s.x1) next.push_back(Span{z, s.x1, nullptr});
            }
            open.swap(next);
        }
        for (const Span& s : spans) {
            const Layer& l = *s.layer;
            std::uint8_t* dst = bgra + static_cast<std::size_t>(by0) * pitch + static_cast<std::size_t>(s.x0) * 4;
            // The layer's full size goes along with the visible part in the layer's own
            // coordinates, so a clipped picture keeps its layout instead of shrinking to the span.
            render_content_region(*l.content, time_ms, l.width, l.height, s.x0 - l.left, by0 - l.top, s.x1 - l.left,
                                  by1 - l.top, dst, pitch);
        }
    }
    return true;
}

}  // namespace qvplat::sim

namespace qvplat::sim {
namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h * 0xff51afd7ed558ccdULL;
}

// Still content adds a constant 0 in place of a frame number, so time alone does not change its
// key.
std::uint64_t content_key(std::uint64_t h, const Content& c, std::int64_t time_ms) {
    for (char ch : c.kind) h = mix(h, static_cast<unsigned char>(ch));
    h = mix(h, c.seed);
    h = mix(h, c.colour);
    return mix(h, content_animates(c) ? content_frame(c, time_ms) : 0);
}

}  // namespace

// Unknown kinds count as moving, which matches the renderers: they fall back to drifting bars.
bool content_animates(const Content& c) { return c.kind != "solid" && c.kind != "black"; }

std::uint64_t monitor_scene(const Machine& m, std::size_t adapter, std::size_t output, std::int64_t time_ms) {
    if (adapter >= m.adapters.size() || output >= m.adapters[adapter].outputs.size()) return 0;
    const Output& o = m.adapters[adapter].outputs[output];
    std::uint64_t h = 1;
    for (std::int32_t v : {o.rect.left, o.rect.top, o.rect.right, o.rect.bottom})
        h = mix(h, static_cast<std::uint32_t>(v));
    h = mix(h, o.protected_content ? 1 : 0);
    h = content_key(h, o.content, time_ms);
    // Windows are mixed in list order, so a change of z-order changes the value. Windows covered
    // by others count too.
    for (const Window& w : m.windows) {
        if (!w.visible || w.minimised) continue;
        if (w.rect.right <= o.rect.left || w.rect.left >= o.rect.right || w.rect.bottom <= o.rect.top ||
            w.rect.top >= o.rect.bottom)
            continue;
        h = mix(h, w.hwnd);
        for (std::int32_t v : {w.rect.left, w.rect.top, w.rect.right, w.rect.bottom})
            h = mix(h, static_cast<std::uint32_t>(v));
        h = mix(h, w.affinity);
        // A window shown black adds 0 for its content, so an animation behind the black does not
        // change the scene.
        h = w.affinity != 0 ? mix(h, 0) : content_key(h, w.content, time_ms);
    }
    // 0 is reserved for a missing output.
    return h == 0 ? 1 : h;
}

}  // namespace qvplat::sim
