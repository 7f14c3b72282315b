#pragma once
// The reason of an exception caught where it must go no further (a thread's
// body, a request, a callback into other code). Every such catch keeps the
// reason for the log, so no failure is swallowed without a trace.
#include <string>
#include <string_view>

namespace qv {

// The current exception's text: what() of a standard exception, the code and
// message of a platform error, "unknown exception" for anything else. Only
// inside a catch handler.
std::string caught_text();

// Writes "<where>: <caught_text()>" as one line to standard error. Only
// inside a catch handler; never throws.
void log_caught(std::string_view where) noexcept;

}  // namespace qv
