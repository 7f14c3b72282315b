#pragma once
// The two handlers behind POST /api/start and POST /api/stop. Both hold the
// tray main lock from their first check to their reply, waits included, so
// Starts and Stops of one tray run strictly one after the other.
#include <string>
#include <string_view>
#include <vector>

#include "web/api_slots.h"

namespace qv {

qvweb::ApiReply start_sender(const qvweb::ApiRequest& request);
qvweb::ApiReply stop_sender(const qvweb::ApiRequest& request);

// The "ffmpeg" folder beside the running executable when it holds the four
// libraries as plain files; empty otherwise.
std::string find_ffmpeg_dir();

}  // namespace qv
