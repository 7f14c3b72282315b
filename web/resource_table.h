#pragma once
// The generated table of embedded resources (see web/embed_resources.cmake).
#include <cstddef>

namespace qvweb {

struct ResourceEntry {
    const char* name;  // null in the last entry
    const unsigned char* data;
    std::size_t size;
};

extern const ResourceEntry resource_table[];

}  // namespace qvweb
