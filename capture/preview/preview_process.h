#pragma once
// The preview role: small live pictures of chosen monitors and a microphone
// level for the tray, as frames of the preview pipe on standard output. It
// starts after the tray's go byte, lives while keep-alive bytes keep coming
// on standard input, and gives way to a running sender.
#include <functional>
#include <string>
#include <vector>

namespace qvcap {

// Exit codes.
inline constexpr int preview_exit_ok = 0;
inline constexpr int preview_exit_args = 2;
inline constexpr int preview_exit_sender = 4;
inline constexpr int preview_exit_no_go = 5;

struct PreviewIo {
    int in_fd = 0;
    int out_fd = 1;
    // Whether a sender runs (its stop event exists).
    std::function<bool()> sender_runs;
};

// 0 go; 2 input or output is not a pipe; 3 nothing within 3 s; 4 the pipe
// failed; 5 the first byte was not "G".
int wait_go_byte(int in_fd, int out_fd);

// The whole role after the program path; returns the exit code.
int preview_run(const std::vector<std::string>& args, const PreviewIo& io);

}  // namespace qvcap
