#pragma once
// The preview process's side of the pipe: whole frames under one mutex, so
// the screen loop and the microphone thread never interleave; after one
// failed write nothing more is sent.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace qvcap {

class PreviewPipeWriter {
public:
    // fd stays the caller's.
    explicit PreviewPipeWriter(int fd) : fd_(fd) {}

    // preview_pipe_write: one frame; nothing once a write failed, and a
    // payload above 1 MiB is dropped.
    void write(std::uint8_t type, std::uint8_t slot, const void* payload, std::size_t length);
    void status(std::uint8_t slot, std::string_view word) { write(3, slot, word.data(), word.size()); }

    bool failed() const { return failed_.load(); }

private:
    // preview_pipe_write_all: every byte, or the failed flag (caller holds mu_).
    bool write_all(const void* data, std::size_t length);

    int fd_;
    std::mutex mu_;
    std::atomic<bool> failed_{false};
};

}  // namespace qvcap
