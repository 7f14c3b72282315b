#include "common/caught.h"

#include <cstdio>
#include <exception>

#include "platform/com_error.h"

namespace qv {

std::string caught_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (const qvplat::ComError& e) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(e.code()));
        return e.message().empty() ? std::string("error ") + code : std::string("error ") + code + ": " + e.message();
    } catch (...) {  // rethrown above: only the kind is unknown here
        return "unknown exception";
    }
}

void log_caught(std::string_view where) noexcept {
    try {
        const std::string why = caught_text();
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(where.size()), where.data(), why.c_str());
    } catch (...) {  // no memory for the text: the fixed line still says where
        std::fprintf(stderr, "%.*s: failed\n", static_cast<int>(where.size()), where.data());
    }
    std::fflush(stderr);
}

}  // namespace qv
