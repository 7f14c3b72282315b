#pragma once
// The API dispatcher: every request under /api/ that passed the server's
// guards, and every in-process Start and Stop of the tray, goes through
// ui_api. It walks one fixed, ordered route table; routes owned by other
// folders are slots (web/api_slots.h).
#include <cstdint>
#include <string>
#include <string_view>

#include "web/api_slots.h"

namespace qvweb {

// Answers one request. Exceptions of a route pass through to the caller.
ApiReply ui_api(const ApiRequest& request);

// The requests that ui_api answers without waiting on anything but the
// tray's own short locks, which the server may answer on its accepting
// thread: the state document the page asks for every second.
bool ui_api_at_once(std::string_view method, std::string_view path);

// The in-process form: the argument is the query for a GET and the body for
// a POST; status is set to the reply's status (callers set 200 first).
std::string ui_api(const std::string& method, const std::string& path, const std::string& arg,
                   std::int32_t& status, bool watchdog_restart = false, bool resume = false,
                   std::uint64_t restart_spawn = 0);

// The action text of a Start or Stop for the action log, without the
// outcome: "stop", or "start (...)" with its capture suffix.
std::string action_text(const ApiRequest& request);

// False when the text holds a carriage return, a line feed, '"' or '\'.
bool command_text_ok(std::string_view text);
// ASCII capitals to small letters, every other byte kept.
std::string lower_ascii(std::string_view text);
// True when the first is 0 or more and both are equal.
bool stop_gen_matches(std::int64_t a, std::int64_t b);

}  // namespace qvweb
