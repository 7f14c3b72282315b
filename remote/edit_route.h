#pragma once
// The /api/edit/ route of the local web API, answered by edit_play().
#include "web/api_slots.h"

namespace qvedplay {

qvweb::ApiReply edit_route(const qvweb::ApiRequest& request);

// Puts edit_route into the web API's edit slot; called once at tray start-up.
void fill_edit_slots();

}  // namespace qvedplay
