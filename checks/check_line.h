#pragma once
// One verdict line of a check result, as the web application shows it.
#include <string>
#include <vector>

#include "common/json/json.h"

namespace qvchecks {

struct CheckLine {
    std::string tone;  // "ok", "info", "warn" or "bad"
    std::string head;  // one sentence
    std::string fix;   // a sentence or hint; may be empty
    bool operator==(const CheckLine&) const = default;
};

// [{"tone":..,"head":..,"fix":..},...]; every member always present.
qv::JsonValue check_lines_json(const std::vector<CheckLine>& lines);

}  // namespace qvchecks
