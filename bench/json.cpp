// JSON parse throughput of our tree parser against nlohmann-json on the same
// documents: a status-sized document and an array of about 1 MB. After the
// usual table it prints the time ratio per document.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json/json.h"

namespace {

// Shaped like the tray's state answer: nested blocks, short texts with an
// escape or two, small numbers, flags and a few arrays.
std::string status_document() {
    std::string s = R"({"sending":true,"state":"live","run_id":"3f9a1c0d5e7b2a64","spawns":3,"stop_gen":17,)"
                    R"("peer":{"name":"Studio \"B\"","host":"192.168.1.20","port":47821,"media_port":9010,)"
                    R"("link":4,"fresh":true,"live":"yes","feed":"receiving","service":"twitch","live_s":5321.5},)"
                    R"("capture":{"mode":"window","title":"Game \u2014 Level 3","exe":"game.exe","w":2560,"h":1440,)"
                    R"("fps":60,"cap_rate":60,"pointer":false,"display":0},)"
                    R"("encoder":{"name":"h264_nvenc","kbps":12000,"gop":120,"latency_ms":4.25,"late_pct":0.12},)"
                    R"("audio":{"tracks":[)";
    const char* roles[] = {"Game", "Chat", "Music", "Alerts"};
    for (int i = 0; i < 4; ++i) {
        // A comma goes before each record except the first, because JSON allows none after the
        // last.
        if (i) s += ",";
        // The minus sign and the .5 are literal text around 12 + i, so the four tracks get levels
        // from -12.5 to -15.5.
        s += R"({"role":")" + std::string(roles[i]) + R"(","app":"app)" + std::to_string(i) +
             R"(.exe","db":-)" + std::to_string(12 + i) + R"(.5,"muted":false,"peak":[-3.2,-4.1]})";
    }
    // This piece needs the delimiter j: the device name ends in a bracket followed by a quote,
    // which would end a plain raw string there.
    s += R"j(],"mic":{"on":true,"vol_db":-6,"device":"USB Microphone (2- Audio)"}},)j"
         R"("stats":{"frames":1234567,"dropped":12,"bytes":987654321,"rtt_ms":1.75,"bitrate":[11900,12010,11980,12100]},)"
         R"("update":{"available":false,"version":"1.4.2","checked":1734450000},)"
         R"("warnings":[],"brb":{"on":false,"preset":"coffee","text":"Back in a moment\n"}})";
    return s;
}

// An array of small records, about 1 MB in all.
std::string array_document() {
    std::string s = "[";
    // The size is tested before each record, so the text ends at the first record that reaches
    // 1,000,000 bytes, plus the closing bracket.
    for (int i = 0; s.size() < 1000000; ++i) {
        if (i) s += ",";
        // Values vary with i so that records differ: level runs from -0.25 to -89.25 and starts
        // again at i = 90, and ok is false for 0, 3, 6 and so on.
        s += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) +
             R"(","level":-)" + std::to_string(i % 90) + R"(.25,"tags":["alpha","beta"],"ok":)" +
             (i % 3 ? "true" : "false") + R"(,"note":"line\nbreak \u00e9","parent":null})";
    }
    return s + "]";
}

// Takes the document by pointer, which the registration in main passes through; the string has to
// live until the benchmarks have run.
void parse_ours(benchmark::State& state, const std::string* doc) {
    for (auto _ : state) {
        // The value is destroyed at the end of each pass, so the measured time covers freeing the
        // tree as well as building it. The other parser's loop has the same shape, which keeps the
        // ratio fair.
        qv::JsonValue v = qv::json_parse(*doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc->size()));
}

void parse_nlohmann(benchmark::State& state, const std::string* doc) {
    for (auto _ : state) {
        nlohmann::json v = nlohmann::json::parse(*doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc->size()));
}

// Keeps the time per iteration of every finished run for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Stores the times first, then hands the same runs to the base class, which prints the usual
    // table. Aggregates and failed runs are left out; a repeated run with the same name overwrites
    // the earlier time.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string status = status_document();
    const std::string array = array_document();
    // Both parsers must accept both documents, or the comparison means nothing.
    for (const std::string* doc : {&status, &array}) {
        // A null value counts as a failed parse here. That is unambiguous only because the two
        // documents have an object and an array at the root.
        if (qv::json_try_parse(*doc).is_null() || !nlohmann::json::accept(*doc)) {
            std::fprintf(stderr, "a benchmark document does not parse\n");
            return 1;
        }
    }

    struct Doc {
        const char* label;
        const std::string* text;
    };
    const std::vector<Doc> docs = {{"status", &status}, {"array_1mb", &array}};
    for (const Doc& d : docs) {
        // The names built here are the keys main looks up after the run, so both places must spell
        // them alike.
        benchmark::RegisterBenchmark((std::string("parse/") + d.label + "/ours").c_str(), parse_ours, d.text);
        benchmark::RegisterBenchmark((std::string("parse/") + d.label + "/nlohmann").c_str(), parse_nlohmann,
                                     d.text);
    }

    // Initialize takes the library's own flags out of argv; whatever is left is reported as
    // unrecognized and ends the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nparse time, ours / nlohmann-json (below 1 means ours is faster):\n");
    for (const Doc& d : docs) {
        auto ours = reporter.times.find(std::string("parse/") + d.label + "/ours");
        auto theirs = reporter.times.find(std::string("parse/") + d.label + "/nlohmann");
        // A name filter on the command line can leave out either parser, and then there is no
        // ratio to print. The test for a positive time guards the division.
        if (ours == reporter.times.end() || theirs == reporter.times.end() || theirs->second <= 0) continue;
        std::printf("  %-10s %8zu bytes  ratio %.2f\n", d.label, d.text->size(), ours->second / theirs->second);
    }
    return 0;
}
