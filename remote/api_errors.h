#pragma once
// The two JSON error forms of the waiting-screen and picture routes.
#include <string>
#include <string_view>

namespace qvremote {

// Sets status to code and answers {"error":"<text>"} (text escaped with
// json_escape_min).
std::string api_error_text(int& status, int code, std::string_view text);
// {"ok":false,"error":"<word>"}; the status is left as it is. Words are fixed
// ASCII and not escaped.
std::string api_error_word(std::string_view word);

}  // namespace qvremote
