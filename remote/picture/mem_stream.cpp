/*
 * Implements a seekable byte stream over a vector, with one position shared by reads and writes.
 * Seek may place that position beyond the data: a read there yields nothing, and a write fills the
 * gap with zeros. Write, Seek and SetSize refuse to pass the cap and change nothing when they do.
 */
#include "remote/picture/mem_stream.h"

#include <cstring>

namespace qvbrbwic {

std::int32_t MemStream::Read(void* into, std::uint32_t count, std::uint32_t* done) {
    std::uint64_t n = 0;
    if (pos_ < data_.size()) {
        n = data_.size() - pos_;
        if (n > count) n = count;
        if (n > 0) std::memcpy(into, data_.data() + pos_, n);
        pos_ += n;
    }
    if (done) *done = static_cast<std::uint32_t>(n);
    // A short read still delivers its bytes: asking for 20 at position 90 of 100 copies 10 and
    // returns s_false.
    return n == count ? s_ok : s_false;
}

std::int32_t MemStream::Write(const void* from, std::uint32_t count, std::uint32_t* done) {
    // The position never exceeds the cap and count is 32-bit, so this 64-bit sum cannot wrap.
    const std::uint64_t end = pos_ + count;
    if (end > mem_stream_cap) return stg_e_mediumfull;
    if (data_.size() < end) data_.resize(end, 0);
    if (count > 0) std::memcpy(data_.data() + pos_, from, count);
    pos_ = end;
    if (done) *done = count;
    return s_ok;
}

std::int32_t MemStream::Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* position) {
    std::uint64_t base = 0;
    if (origin == 0) base = 0;
    else if (origin == 1) base = pos_;
    else if (origin == 2) base = data_.size();
    else return stg_e_invalidfunction;
    // Taken as unsigned, a negative result is above the cap too.
    const std::uint64_t next = base + static_cast<std::uint64_t>(offset);
    if (next > mem_stream_cap) return stg_e_invalidfunction;
    pos_ = next;
    if (position) *position = next;
    return s_ok;
}

std::int32_t MemStream::SetSize(std::uint64_t size) {
    if (size > mem_stream_cap) return stg_e_mediumfull;
    // The position stays put, even when the data shrinks below it.
    data_.resize(size, 0);
    return s_ok;
}

std::int32_t MemStream::Stat(StreamStat* out) {
    if (out == nullptr) return stg_e_invalidpointer;
    *out = StreamStat{};
    out->type = 2;
    out->size = data_.size();
    return s_ok;
}

std::int32_t MemStream::size(std::uint64_t* bytes) {
    StreamStat st;
    const std::int32_t r = Stat(&st);
    if (r == s_ok && bytes) *bytes = st.size;
    return r;
}

}  // namespace qvbrbwic
