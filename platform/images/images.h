#pragma once
// Picture decoding and JPEG encoding in the manner of the platform's imaging
// component, over a byte stream the caller supplies.
//
// Decoding sniffs the container from the first bytes (never from a file
// name), reports the frame count and size before any pixel is made, and
// then converts the one frame to straight (not premultiplied) BGRA, rows
// top-down, no padding. Every codec error, also a truncated or corrupt file,
// is a plain failure: nothing ends the process and no partial picture is
// handed out.
#include <cstdint>
#include <string>
#include <vector>

namespace qvplat::images {

// The part of a stream object the codecs use. Results are the platform's
// 32-bit result codes (0 success, 1 "fewer bytes than asked", negative
// values failures).
class Stream {
public:
    virtual ~Stream() = default;
    virtual std::int32_t read(void* into, std::uint32_t count, std::uint32_t* done) = 0;
    virtual std::int32_t write(const void* from, std::uint32_t count, std::uint32_t* done) = 0;
    // origin 0 set, 1 current, 2 end.
    virtual std::int32_t seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* position) = 0;
    virtual std::int32_t size(std::uint64_t* bytes) = 0;
};

enum class Container { unknown, jpeg, png, gif, tiff, bmp, webp, ico };

// The container named by the first bytes.
Container sniff(const std::uint8_t* bytes, std::size_t length);

// Largest stream a decoder reads.
inline constexpr std::uint64_t max_input_bytes = 64ull << 20;

// A decoder over a whole stream: open() reads the stream and its header.
class Decoder {
public:
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // False when the stream cannot be read, is larger than max_input_bytes or
    // its container is not one this platform decodes (JPEG, PNG).
    bool open(Stream& in);
    Container container() const { return container_; }
    // Frames in the file (JPEG and PNG: one).
    std::uint32_t frame_count() const { return container_ == Container::unknown ? 0 : 1; }
    // The frame's size from its header; 0 before a successful open.
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // Decodes the frame to straight BGRA (width * height * 4 bytes). False,
    // with `out` empty, on any codec error.
    bool copy_bgra(std::vector<std::uint8_t>& out, std::string* error = nullptr) const;

private:
    std::vector<std::uint8_t> bytes_;
    Container container_ = Container::unknown;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

// Encodes packed B, G, R pixels (stride width * 3) as a baseline JPEG with
// the codec's default options at `quality` (0.0 to 1.0) into `out`. False
// when the codec fails or a write to the stream fails.
bool encode_jpeg(const std::uint8_t* bgr, int width, int height, float quality, Stream& out);

}  // namespace qvplat::images
