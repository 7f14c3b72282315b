#pragma once
// The process's one Music check runner and one Stream Test runner, with the
// hooks they run on in the tray (the check link, the tray balloon, the local
// evidence, the history file), their local API routes, the gate both take
// their start words from, and their shutdown.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "checks/music_runner.h"
#include "checks/stream_runner.h"
#include "web/api_slots.h"

namespace qvchecks {

// Built on first use and never destroyed: a run thread that outlives the
// shutdown wait may still use them.
qvmcrun::Runner& musiccheck_runner();
qvstrun::Runner& streamtest_runner();

// "" when a run started, else the refusal text.
std::string musiccheck_start();
std::string streamtest_start();

// The gate card from the Sender's status and the tray's track snapshot.
std::string check_gate();
void musiccheck_gate(std::string& word, std::string& note);

// The clean-track marks ("%u\n" in musiccheck-marks.txt).
std::filesystem::path musiccheck_marks_path();
std::uint32_t read_musiccheck_marks(const std::filesystem::path& path);
bool write_musiccheck_marks(const std::filesystem::path& path, std::uint32_t marks);
void musiccheck_set_clean(std::uint32_t value);

// A balloon titled "Music check (Preview)" on the tray's icon.
void musiccheck_balloon(const std::string& text);

// The local API routes over a given runner (tests) and over the process's.
// set_clean stores the marks; start starts a run.
qvweb::ApiReply musiccheck_route(qvmcrun::Runner& runner, const qvweb::ApiRequest& request,
                                 const std::function<void(std::uint32_t)>& set_clean,
                                 const std::function<void()>& start);
qvweb::ApiReply streamtest_route(qvstrun::Runner& runner, const qvweb::ApiRequest& request,
                                 const std::function<void()>& start);
qvweb::ApiReply musiccheck_api(const qvweb::ApiRequest& request);
qvweb::ApiReply streamtest_api(const qvweb::ApiRequest& request);

// The gate card of the state document: the Sender counts as sending only
// while it is known to be alive.
std::string state_gate_card(std::string_view status, bool alive);

// Plugs the routes, the state-document blocks and the tray's runner hooks in.
void fill_check_runner_slots();

// At tray exit: cancels both runners, waits up to 3 s for their threads, then
// joins those that ended and lets the others go.
void stop_check_runners();

// The Music check's local evidence and probes (the runner's hooks).
qvmcrun::Evidence musiccheck_evidence();
bool music_app_playing();
bool check_link_probe(const std::string& request);

}  // namespace qvchecks
