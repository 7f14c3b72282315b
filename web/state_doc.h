#pragma once
// The state document (GET /api/state): one compact JSON object that the web
// page polls, rebuilt from the state slots on every request.
#include <string>
#include <string_view>

#include "web/api_slots.h"

namespace qvweb {

// The document. Always one valid JSON object, whatever the slots answer:
// a block that is not the JSON it should be is written as its empty value,
// and the Sender's status text is inserted only when it parses as one object
// ("status":null otherwise).
std::string state_document(const StateSlots& slots);

// The text for the reason the last Sender ended, by exit-code flag (missing
// parts before no encoder before no window capture before no lease); "" unless
// liveness is gone.
std::string sender_error_text(const TrayControl& t);

}  // namespace qvweb
