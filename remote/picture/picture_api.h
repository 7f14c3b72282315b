#pragma once
// The waiting-screen picture routes under /api/brbpic/: two reads (status,
// thumb) and three actions (pick, send, clear), of which only one runs at a
// time; a second action is answered "busy" at once.
#include <string>

namespace qvremote {

// Sets status itself (200 unless the request is refused outright).
std::string brbpic_api(const std::string& method, const std::string& path, const std::string& body, int& status);

}  // namespace qvremote
