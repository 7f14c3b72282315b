/*
 * Decodes a JPEG, or a PNG where allowed, into opaque BGRA pixels, and encodes BGRA pixels as a
 * JPEG, both through in-memory streams. Decoding checks container, frame count and dimensions
 * before it copies any pixels, so an oversized picture is refused early. Both functions clear
 * their output first and fill it only near the end, so a refused picture leaves it empty.
 */
#include "remote/picture/picture_coding.h"

#include "platform/images/images.h"
#include "remote/picture/mem_stream.h"

namespace qvremote {

namespace {
constexpr std::size_t max_decode_input = 32u << 20;
}

bool wic_decode_picture(const std::uint8_t* bytes, std::size_t length, std::uint32_t max_w, std::uint32_t max_h,
                        bool png_allowed, std::uint8_t bg_b, std::uint8_t bg_g, std::uint8_t bg_r, BgraImage& out,
                        std::uint32_t* width_out, std::uint32_t* height_out, std::uint64_t max_pixels) {
    out = BgraImage{};
    if (bytes == nullptr || length < 8 || length > max_decode_input) return false;
    qvbrbwic::MemStream stream(bytes, length);
    qvplat::images::Decoder decoder;
    if (!decoder.open(stream)) return false;
    const auto kind = decoder.container();
    if (kind != qvplat::images::Container::jpeg && !(png_allowed && kind == qvplat::images::Container::png))
        return false;
    if (decoder.frame_count() != 1) return false;
    const std::uint32_t w = decoder.width(), h = decoder.height();
    if (w == 0 || h == 0 || w > max_w || h > max_h) return false;
    // Widened to 64 bits so the product cannot wrap; a max_pixels of 0 means no limit on the area.
    if (max_pixels > 0 && static_cast<std::uint64_t>(w) * h > max_pixels) return false;
    // Set before the pixels are copied, so a caller may receive the dimensions even when the
    // result is false.
    if (width_out) *width_out = w;
    if (height_out) *height_out = h;
    std::vector<std::uint8_t> px;
    if (!decoder.copy_bgra(px)) return false;
    const unsigned bg[3] = {bg_b, bg_g, bg_r};
    for (std::size_t i = 0; i < px.size(); i += 4) {
        const unsigned a = px[i + 3];
        if (a == 255) continue;
        // Blends over the background by alpha, where adding 127 rounds to nearest: 200 over 50 at
        // alpha 128 gives (25600 + 6350 + 127) / 255 = 125.
        for (int k = 0; k < 3; ++k) px[i + k] = static_cast<std::uint8_t>((px[i + k] * a + bg[k] * (255 - a) + 127) / 255);
        px[i + 3] = 255;
    }
    out.width = static_cast<std::int32_t>(w);
    out.height = static_cast<std::int32_t>(h);
    out.pixels = std::move(px);
    return true;
}

bool wic_encode_jpeg(const std::uint8_t* bgra, int width, int height, float quality, std::vector<std::uint8_t>& out) {
    out.clear();
    if (bgra == nullptr || width < 1 || height < 1 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > resample_max_pixels)
        return false;
    const std::size_t n = static_cast<std::size_t>(width) * height;
    // The encoder is given three bytes a pixel, so alpha is dropped here without blending.
    std::vector<std::uint8_t> bgr(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        bgr[3 * i] = bgra[4 * i];
        bgr[3 * i + 1] = bgra[4 * i + 1];
        bgr[3 * i + 2] = bgra[4 * i + 2];
    }
    qvbrbwic::MemStream stream;
    if (!qvplat::images::encode_jpeg(bgr.data(), width, height, quality, stream) || stream.Commit() != qvbrbwic::s_ok)
        return false;
    out = stream.data();
    return !out.empty();
}

}  // namespace qvremote
