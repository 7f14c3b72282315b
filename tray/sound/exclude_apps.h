#pragma once
// The routes that list the programs playing sound and choose the one to keep
// off the stream (or to send on its own Music track).
#include <string_view>

#include "web/api_slots.h"

namespace qv {

// Any method of /api/exclude-apps. Holds the tray main lock for its whole run.
qvweb::ApiReply exclude_apps_api(std::string_view method, std::string_view body);

// GET /api/audioapps: the plain list for the older window-capture tools.
qvweb::ApiReply audioapps_api(bool legacy_tools_allowed);

}  // namespace qv
