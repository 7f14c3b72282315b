#pragma once
// Lets a test program serve as a fake preview child. Started as
//   <test program> --qv-fake-preview <mode> --preview --w N ...
// it waits for the go byte, says "start" and then, every 50 ms, sends what
// its mode says until its input ends; every start appends its pid to the
// file named by QV_FAKE_PREVIEW_LOG (when set). Include this header in
// exactly one file of a test program.
//
// Modes:
//   normal             a picture on slot 1, "ok", and a -10 dB level
//   broken             one good picture, then a header with a wrong magic
//   nan_level          a NaN level, then a 25 dB one, then pictures
//   ignore_eof         as normal, but never ends by itself (only a kill)
//   exit_now           ends right after "start"
//   protected_then_ok  a picture, "screen_protected" for 0.5 s, then pictures
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture/preview/pipe_format.h"
#include "tests/support/self.h"

namespace qvtest {

inline std::vector<std::string> fake_preview_program(const std::string& mode) {
    return {self_exe(), "--qv-fake-preview", mode};
}

// A tiny picture the host takes: it begins with FF D8 and ends with FF D9.
inline const std::string fake_preview_jpeg = std::string("\xFF\xD8", 2) + "fake" + std::string("\xFF\xD9", 2);

namespace fake_preview_detail {

inline void put(std::uint8_t type, std::uint8_t slot, const std::string& payload) {
    const auto h = qvcap::preview_frame_header(type, slot, static_cast<std::uint32_t>(payload.size()));
    std::string all(h.begin(), h.end());
    all += payload;
    (void)!::write(1, all.data(), all.size());
}

inline void level(float db) {
    const auto p = qvcap::preview_level_payload(db, false);
    put(qvcap::preview_level, qvcap::preview_slot_mic, std::string(p.begin(), p.end()));
}

inline int run(const std::string& mode) {
    ::signal(SIGPIPE, SIG_IGN);
    if (const char* log = std::getenv("QV_FAKE_PREVIEW_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
            std::fclose(f);
        }
    }
    char go = 0;
    if (::read(0, &go, 1) != 1 || go != 'G') return 5;
    put(qvcap::preview_status, 0, "start");
    if (mode == "exit_now") return 0;
    static std::atomic<bool> eof{false};
    std::thread([] {
        char buf[64];
        while (::read(0, buf, sizeof buf) > 0) {
        }
        eof.store(true);
    }).detach();
    for (int i = 0;; ++i) {
        if (eof.load()) {
            if (mode != "ignore_eof") {
                put(qvcap::preview_status, 0, "stop:eof");
                return 0;
            }
            ::pause();
        }
        if (mode == "broken" && i == 1) {
            put(qvcap::preview_status, 0, "bad!");
            (void)!::write(1, "XVPV\x03\x00\x00\x00\x00\x00\x00\x00", 12);
        }
        if (mode == "nan_level" && i == 0) {
            level(std::nanf(""));
            level(25.0f);
        } else if (mode == "protected_then_ok" && i >= 1 && i <= 10) {
            put(qvcap::preview_status, 1, "screen_protected");
        } else if (mode != "broken" || i == 0) {
            put(qvcap::preview_picture, 1, fake_preview_jpeg);
            put(qvcap::preview_status, 1, "ok");
            if (mode != "nan_level") level(-10.0f);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A child started with --qv-fake-preview never reaches GoogleTest.
inline const bool checked = [] {
    const std::vector<std::string> args = own_args();
    if (args.size() >= 3 && args[1] == "--qv-fake-preview") ::_exit(run(args[2]));
    return true;
}();

}  // namespace fake_preview_detail
}  // namespace qvtest
