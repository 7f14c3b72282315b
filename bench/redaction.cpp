// Redaction of 16 MiB of realistic logs, the report's worst case (eight log
// tails of 2 MiB), through the report line pass, against GNU `sed -E` running
// the same rules on the command line. speed_vs_ref is sed's time over ours;
// the seconds are for one whole report's worth of text.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/interleave.h"
#include "diag/redaction.h"

// POSIX leaves this declaration to the program; run_sed passes it on so that sed gets the same
// environment.
extern char** environ;

namespace {

std::string realistic_logs(std::size_t bytes) {
    // Every template receives the same four unsigned arguments and ignores those it doesn't use. A
    // new one may therefore hold at most four conversions, all for unsigned values.
    static const char* lines[] = {
        "2026-12-18 08:20:33.%03u [sender] encode %u fps %u kbps drops 0 av_offset_ms 12\n",
        "2026-12-18 08:20:33.%03u [link] connected to 192.168.1.%u:47%03u (studio-pc) v4\n",
        "2026-12-18 08:20:34.%03u [srt] open srt://10.0.0.%u:9000?streamid=live&passphrase=s%uq latency 120\n",
        "2026-12-18 08:20:34.%03u [capture] capturing window \"Some Game %u\" hwnd 0x%x\n",
        "2026-12-18 08:20:35.%03u [tray] data folder C:\\Users\\gamer\\AppData\\Local\\Quorvane\\x%u.log %u\n",
        "2026-12-18 08:20:35.%03u [audio] endpoint {0.0.0.00000000}.{%08x-1111-2222-3333-444455556666} rate %u\n",
        "2026-12-18 08:20:36.%03u [web] GET /api/state 200 %u bytes in %u us from 127.0.0.1\n",
        "2026-12-18 08:20:36.%03u [pair] key id k%u secret 0123456789abcdef0123456789abcdef%08x\n",
        "2026-12-18 08:20:37.%03u [update] https://updates.example.com/feed.json?x=%u status %u\n",
        "2026-12-18 08:20:37.%03u [detect] game_window: \"Win:Title %u:game.exe\" pid %u\n",
        "2026-12-18 08:20:38.%03u [net] adapter fe80::1c2d:%x:4e5f%%eth0 mac 00:11:22:aa:bb:%02x\n",
        "2026-12-18 08:20:38.%03u [sender] reconnecting=0 brb=0 encode_ms %u.%u ok\n",
    };
    std::string out;
    // The last line may run past the requested size, and the extra room avoids a reallocation for
    // it.
    out.reserve(bytes + 256);
    char buf[512];
    std::uint32_t s = 1;
    while (out.size() < bytes) {
        // The fixed seed and the wrapping 32-bit arithmetic give the same text on every run.
        s = s * 1103515245u + 12345u;
        // a is 0 to 1023 and b 0 to 255, so b fits an address byte. The first step gives s =
        // 0x41C67EA6, hence a = 454, b = 126 and template 65 % 12 = 5, the audio line, stamped
        // .454.
        const unsigned a = s >> 16 & 0x3ff, b = s >> 8 & 0xff;
        const int n = std::snprintf(buf, sizeof buf, lines[(s >> 24) % 12], a % 1000, b, a, b);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Runs sed -E -f rules input > /dev/null and waits for it.
bool run_sed(const std::string& rules, const std::string& input) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard output is discarded; sed's error messages still reach the terminal.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The argument array wants writable pointers, so the fixed words live in named strings that
    // outlast the spawn call.
    std::string a0 = "sed", a1 = "-E", a2 = "-f";
    char* argv[] = {a0.data(), a1.data(), a2.data(), const_cast<char*>(rules.c_str()), const_cast<char*>(input.c_str()),
                    nullptr};
    pid_t pid = 0;
    // Searches PATH for sed and returns an error number directly instead of setting errno.
    const int rc = posix_spawnp(&pid, "sed", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    // Tries again when a signal interrupts the wait, so the child is reaped before the function
    // returns.
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ReportRedactionVsSed(benchmark::State& state) {
    const std::string text = realistic_logs(16u << 20);
    const auto input = std::filesystem::temp_directory_path() / ("qv-bench-redaction-" + std::to_string(getpid()) + ".log");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before sed opens it.
    std::ofstream(input, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    const std::string rules = QV_SOURCE_DIR "/bench/data/redaction_rules.sed";
    // This untimed run shows that sed and the rules work, since the timed calls below ignore the
    // result.
    if (!run_sed(rules, input.string())) {
        state.SkipWithError("sed -E could not run the rules");
        std::filesystem::remove(input);
        return;
    }
    auto ours = [&] { benchmark::DoNotOptimize(qvdiag::redact_report_text(text)); };
    // The time for sed includes starting the process and reading the file, while ours works on
    // text already in memory.
    auto ref = [&] { run_sed(rules, input.string()); };
    qvbench::Interleaved res;
    for (auto _ : state) res = qvbench::interleave(ours, ref, 5, 0.0);
    std::filesystem::remove(input);
    state.counters["ours_s_per_report"] = res.ours_ns / 1e9;
    state.counters["sed_s_per_report"] = res.ref_ns / 1e9;
    state.counters["speed_vs_ref"] = res.speed;
    // Bytes per microsecond equal megabytes per second: 16,777,216 bytes in 0.5 s is 500,000
    // microseconds, or about 33.6.
    state.counters["ours_MBps"] = static_cast<double>(text.size()) / (res.ours_ns / 1e3);
}

BENCHMARK(BM_ReportRedactionVsSed)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
