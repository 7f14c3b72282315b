/*
 * Changes process environment variables and remembers what each held before its first change, so
 * that restore can undo them.
 */
#include "tests/support/env_guard.h"

#include <stdlib.h>

#include <algorithm>

namespace qvtest {

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
    // A repeated set must not record the test's own value as the original.
    const bool known = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
    if (!known) {
        // The old value is copied before setenv can invalidate getenv's pointer.
        const char* old = ::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

void EnvGuard::restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
    saved_.clear();
}

}  // namespace qvtest
