/*
 * Finds an embedded page by turning the request path into a resource name and scanning the table
 * for it.
 */
#include "web/resources.h"

#include "web/http_request.h"
#include "web/resource_table.h"

namespace qvweb {

std::optional<std::string_view> find_rcdata(std::string_view name) {
    // The null name is the only stop, so the table must end with it; of duplicate names the first
    // wins.
    for (const ResourceEntry* e = resource_table; e->name; ++e)
        if (name == e->name) return std::string_view(reinterpret_cast<const char*>(e->data), e->size);
    return std::nullopt;
}

bool embedded_page(std::string_view path, std::string& out) {
    const std::string name = resource_name_for(path);
    if (name.empty()) return false;
    const std::optional<std::string_view> bytes = find_rcdata(name);
    if (!bytes) return false;
    out.assign(*bytes);
    return true;
}

}  // namespace qvweb
