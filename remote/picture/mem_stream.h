#pragma once
// A growable in-memory byte stream with the stream object's results, capped
// at 64 MiB: the decoder reads the chosen file from one and the encoder
// writes the new JPEG into another, so nothing touches the disk.
#include <cstdint>
#include <vector>

#include "platform/images/images.h"

namespace qvbrbwic {

// Result codes (the platform's numbers).
inline constexpr std::int32_t s_ok = 0;
inline constexpr std::int32_t s_false = 1;
inline constexpr std::int32_t e_notimpl = static_cast<std::int32_t>(0x80004001u);
inline constexpr std::int32_t stg_e_invalidfunction = static_cast<std::int32_t>(0x80030001u);
inline constexpr std::int32_t stg_e_invalidpointer = static_cast<std::int32_t>(0x80030009u);
inline constexpr std::int32_t stg_e_mediumfull = static_cast<std::int32_t>(0x80030070u);

inline constexpr std::uint64_t mem_stream_cap = 0x4000000;

struct StreamStat {
    std::uint32_t type = 0;  // 2: a stream
    std::uint64_t size = 0;
};

class MemStream final : public qvplat::images::Stream {
public:
    MemStream() = default;
    MemStream(const std::uint8_t* bytes, std::size_t length) : data_(bytes, bytes + length) {}

    std::int32_t Read(void* into, std::uint32_t count, std::uint32_t* done);
    std::int32_t Write(const void* from, std::uint32_t count, std::uint32_t* done);
    std::int32_t Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* position);
    std::int32_t SetSize(std::uint64_t size);
    std::int32_t CopyTo() { return e_notimpl; }
    std::int32_t Commit() { return s_ok; }
    std::int32_t Revert() { return e_notimpl; }
    std::int32_t LockRegion() { return stg_e_invalidfunction; }
    std::int32_t UnlockRegion() { return stg_e_invalidfunction; }
    std::int32_t Stat(StreamStat* out);
    std::int32_t Clone() { return e_notimpl; }

    const std::vector<std::uint8_t>& data() const { return data_; }
    std::uint64_t position() const { return pos_; }

    // The codecs' view.
    std::int32_t read(void* into, std::uint32_t count, std::uint32_t* done) override {
        return Read(into, count, done);
    }
    std::int32_t write(const void* from, std::uint32_t count, std::uint32_t* done) override {
        return Write(from, count, done);
    }
    std::int32_t seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* position) override {
        return Seek(offset, origin, position);
    }
    std::int32_t size(std::uint64_t* bytes) override;

private:
    std::vector<std::uint8_t> data_;
    std::uint64_t pos_ = 0;
};

}  // namespace qvbrbwic
