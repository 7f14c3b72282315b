/*
 * Builds the two JSON error bodies; only the first form touches the status and escapes its text.
 */
#include "remote/api_errors.h"

#include "common/json/json_quote.h"

namespace qvremote {

std::string api_error_text(int& status, int code, std::string_view text) {
    status = code;
    return "{\"error\":\"" + qv::json_escape_min(text) + "\"}";
}

std::string api_error_word(std::string_view word) {
    return "{\"ok\":false,\"error\":\"" + std::string(word) + "\"}";
}

}  // namespace qvremote
