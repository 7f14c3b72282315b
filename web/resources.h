#pragma once
// The web application's files, embedded in the executable at build time from
// web/resources/ and found by resource name.
#include <optional>
#include <string>
#include <string_view>

namespace qvweb {

// The bytes of the resource of that name (e.g. "PLAY_HTML"); none when missing.
std::optional<std::string_view> find_rcdata(std::string_view name);

// The page for a request path ("/qv.js" -> resource QV_JS), copied whole;
// false when the path names no resource.
bool embedded_page(std::string_view path, std::string& out);

}  // namespace qvweb
