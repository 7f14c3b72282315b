#pragma once
// The chosen waiting-screen picture kept in the data folder: the prepared
// JPEG, a thumbnail for the page and a record that describes the JPEG and
// remembers which picture the Streaming PC confirmed holding. The JPEG is
// trusted only while its size and SHA-256 match the record. A new pick is
// staged beside the kept files and the record is replaced last, so a write
// that fails or is interrupted anywhere reads as the previous picture or the
// new one, never as none.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qvremote {

inline constexpr const char* brb_cache_file = "brb-picture-cache.jpg";
inline constexpr const char* brb_thumb_file = "brb-picture-thumb.jpg";
inline constexpr const char* brb_meta_file = "brb-picture-meta.json";

inline constexpr std::uint64_t brb_jpeg_max = 1536000;
inline constexpr std::uint64_t brb_thumb_max = 262144;
inline constexpr std::uint64_t brb_meta_max = 1024;

// What an import prepares.
struct PreparedPicture {
    std::vector<std::uint8_t> jpeg;       // at most brb_jpeg_max bytes
    std::vector<std::uint8_t> thumbnail;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string error;                    // the reason word when the import failed
};

struct BrbPicMeta {
    std::string name;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::uint64_t bytes = 0;
    std::string hash;  // SHA-256 of the JPEG, 64 lower-case hex digits
    std::string rx;    // the hash the Streaming PC confirmed; "" until then
    bool have = false;
};

// Stages the JPEG and the thumbnail, replaces the record, then moves the
// staged files over the kept ones (each step atomic, stopping at the first
// failure). False with the record cleared, and the kept picture as it was,
// when the record could not be replaced.
bool brb_cache_write(const std::filesystem::path& folder, const PreparedPicture& pic, const std::string& name,
                     BrbPicMeta& out);
// True when a valid picture is cached; the JPEG's bytes when jpeg is given.
bool brb_cache_read(const std::filesystem::path& folder, BrbPicMeta& out, std::string* jpeg = nullptr);
bool brb_meta_parse(std::string_view text, BrbPicMeta& out);
std::string brb_meta_json(const BrbPicMeta& m);
// The members without the braces, for splicing into replies.
std::string brb_meta_members(const BrbPicMeta& m);
void brb_cache_delete(const std::filesystem::path& folder);
// "data:image/jpeg;base64,..." of the thumbnail, or "".
std::string brb_thumb_data_url(const std::filesystem::path& folder);

}  // namespace qvremote
