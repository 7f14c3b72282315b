// The installer signature and version block readers over any file: the
// footer, the version block and the CMS signature are all parsed from bytes
// a download server chose.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/files/files.h"
#include "platform/installer/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("qv-fuzz-installer-" + std::to_string(::getpid()));
    {
        qvplat::File out;
        qvplat::OpenOptions o;
        o.access = qvplat::file_access::write;
        o.share = qvplat::file_share::none;
        o.disposition = qvplat::Disposition::create_always;
        if (qvplat::open_file(path, o, out) != qvplat::Err::ok) return 0;
        std::size_t written = 0;
        (void)out.write(std::string_view(reinterpret_cast<const char*>(data), size), written);
    }
    qvplat::File in;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    o.share = qvplat::file_share::read;
    if (qvplat::open_file(path, o, in) != qvplat::Err::ok) return 0;
    qvplat::VersionInfo v;
    (void)qvplat::read_version_info(in, v);
    (void)qvplat::verify_file_signature(in);
    return 0;
}
