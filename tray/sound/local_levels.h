#pragma once
// The live meters of the Gaming PC's own sound before anything is sent: a
// background probe runs the level tool at most every half second and keeps
// its last answer; GET /api/local-levels answers from that copy at once.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The handler of GET /api/local-levels (status always 200).
std::string local_levels_api();

// One probe of `program` ("-" for none): runs the tool, keeps its answer.
void local_level_probe(const std::string& program);

// The program's answer span: first "{" to last "}" when at most 400 bytes, else "".
std::string level_answer_span(std::string_view text);

// Starts a detached probe thread; tests replace it to run the probe inline or
// to fail. Answers whether the thread started.
using ProbeStarter = bool (*)(const std::string& program);
void set_probe_starter_for_test(ProbeStarter starter);  // nullptr: the real one
void reset_local_levels_for_test();
bool local_level_probe_running();

}  // namespace qv
