/*
 * Writes and checks ZIP archives without compression, wholly in memory. Zip_write appends a local
 * header, name and data for each entry while it collects the central directory in a second string,
 * then joins the two and adds the end record. Zip_read_stored takes only names and data from the
 * local headers and leaves the remaining checks to a rebuild through zip_write, so a change to the
 * writer's output also changes which archives are accepted.
 */
#include "diag/zip.h"

#include "common/bytes/crc32.h"

namespace qvdiag {
namespace {

// Sizes and offsets are stored in 32 bits and the entry count in 16, which sets both limits.
constexpr std::uint64_t max_total = 0xFFFFFFFFull;
constexpr std::size_t max_count = 65535;
// Four bytes of signature and the 26 that put_common writes; the name follows.
constexpr std::size_t local_header = 30;

void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The caller makes sure four bytes are there. Going through unsigned char keeps a byte of 0x80 or
// more from spreading its sign into the higher bits.
std::uint32_t get32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint32_t get16(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

// The fields that local and central headers share, from "version needed" on.
void put_common(std::string& out, const ReportEntry& e, std::uint32_t crc, std::uint16_t date, std::uint16_t time) {
    put16(out, 20);      // version needed to extract
    put16(out, 0x0800);  // names are UTF-8
    put16(out, 0);       // stored
    put16(out, time);
    put16(out, date);
    put32(out, crc);
    // Packed and unpacked size are the same for stored data, hence the field twice.
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);  // extra field length
}

}  // namespace

// Per entry 30 bytes of local and 46 of central header, with the name in both; the end record has
// 22. A 5-byte name with 10 bytes of data gives 22 + 76 + 10 + 10 = 118.
std::uint64_t zip_size(const std::vector<ReportEntry>& entries) {
    std::uint64_t total = 22;
    for (const ReportEntry& e : entries) total += 76 + 2 * static_cast<std::uint64_t>(e.name.size()) + e.data.size();
    return total;
}

std::string zip_write(const std::vector<ReportEntry>& entries, std::uint16_t dos_date, std::uint16_t dos_time) {
    if (entries.size() > max_count) return {};
    const std::uint64_t total = zip_size(entries);
    // Checked before anything is written, so the casts of sizes and offsets to 32 bits below lose
    // nothing.
    if (total > max_total) return {};
    for (const ReportEntry& e : entries)
        if (e.name.empty() || e.name.size() > 65535) return {};

    std::string out;
    out.reserve(static_cast<std::size_t>(total));
    std::string central;
    for (const ReportEntry& e : entries) {
        // Taken before the header is appended, since the central directory points at the header's
        // first byte. After the entry of 5 and 10 bytes, the next one starts at 45.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = qv::crc32_ieee(reinterpret_cast<const std::uint8_t*>(e.data.data()), e.data.size());
        put32(out, 0x04034B50);
        put_common(out, e, crc, dos_date, dos_time);
        out += e.name;
        out += e.data;

        put32(central, 0x02014B50);
        put16(central, 20);  // version made by
        put_common(central, e, crc, dos_date, dos_time);
        put16(central, 0);  // comment length
        put16(central, 0);  // disk number start
        put16(central, 0);  // internal attributes
        put32(central, 0);  // external attributes
        put32(central, offset);
        central += e.name;
    }
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    // The count for this disk and the count for the whole archive, equal as there is one disk.
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

bool zip_read_stored(std::string_view bytes, std::size_t max_entries, std::vector<ReportEntry>& out) {
    out.clear();
    std::vector<ReportEntry> entries;
    std::size_t at = 0;
    if (bytes.size() >= local_header) {
        // The walk ends at the first other signature, normally the central directory. The position
        // never passes the end, so the subtraction can't wrap.
        while (bytes.size() - at >= local_header && get32(bytes, at) == 0x04034B50) {
            if (entries.size() >= max_entries) return false;
            const std::uint32_t name_len = get16(bytes, at + 26);
            if (get16(bytes, at + 28) != 0 || name_len == 0) return false;
            const std::uint64_t data_len = get32(bytes, at + 18);
            const std::uint64_t left = bytes.size() - at - local_header;
            // The name is compared first, so left - name_len can't wrap, and no sum of lengths
            // from the input is needed.
            if (name_len > left || data_len > left - name_len) return false;
            ReportEntry e;
            e.name.assign(bytes.substr(at + local_header, name_len));
            e.data.assign(bytes.substr(at + local_header + name_len, static_cast<std::size_t>(data_len)));
            entries.push_back(std::move(e));
            at += local_header + name_len + static_cast<std::size_t>(data_len);
        }
    }
    // Checksums, times, central directory and any trailing bytes were not looked at above; this
    // comparison covers them all. Input too short for a header arrives here with no entries and
    // matches only the 22-byte empty archive.
    const std::string rebuilt = zip_write(entries, zip_fixed_date, zip_fixed_time);
    if (rebuilt.size() != bytes.size() || rebuilt != bytes) return false;
    out = std::move(entries);
    return true;
}

}  // namespace qvdiag
