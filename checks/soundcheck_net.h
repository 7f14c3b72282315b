#pragma once
// The sound check's exchanges over the edit link: one health request (the
// lease), one clip request, and the download of a whole clip.
#include <cstdint>
#include <functional>
#include <string>

#include "checks/soundcheck_msgs.h"
#include "remote/edit_link.h"

namespace qvsoundplay {

class Tray;

// Sends the health request and waits up to 950 ms; true only for an answer
// in the exact form taken within a second of request_time. not_allowed: the
// Streaming PC refused the check.
bool soundcheck_health(qvedplay::Link& link, const std::function<std::int64_t()>& now_ms, Lease& lease,
                       std::int64_t& request_time, bool& not_allowed);
// One clip request and its answer (wiped first), checked for the request.
bool clip_request(qvedplay::Link& link, const ClipReq& req, std::string& answer);
// Asks for the capture, polls until it is ready and downloads the 32 parts
// into the manager's clip; the track 1..6, or 0 on any failure.
unsigned fetch_clip(qvedplay::Link& link, const std::string& clip_id, Tray& tray, std::uint64_t token);

}  // namespace qvsoundplay
