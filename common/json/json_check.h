#pragma once
// Checking JSON text without building it: the same acceptance as json_parse
// (common/json/json.h) — strict grammar, no duplicate keys in any object, at most
// 128 levels of nesting, paired surrogate escapes — at a fraction of the
// cost, for text that is passed on as it is once it checks out.
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"

namespace qv {

// Whether json_parse accepts the whole text. `kind`, when given, receives the
// top-level value's kind; `keys`, when given and the value is an object, its
// member names (decoded) in order. Both are left alone when the text fails.
bool json_check(std::string_view text, JsonKind* kind = nullptr, std::vector<std::string>* keys = nullptr);

}  // namespace qv
