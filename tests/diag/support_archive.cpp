// The support archive: its entries and README, the secrets' hex forms gone,
// the file list, the 4 MiB log tails, the reveal, and the failures.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>

#include "common/bytes/hex.h"
#include "diag/diag_sources.h"
#include "diag/report_secrets.h"
#include "diag/support_archive.h"
#include "diag/zip.h"
#include "link/pairing.h"
#include "platform/fault.h"
#include "platform/sim/control.h"
#include "tests/diag/support/diag_world.h"

namespace {

using namespace qvdiag;
using qvtest::DiagWorld;

std::vector<qvplat::sim::Json> reveals() {
    std::vector<qvplat::sim::Json> out;
    for (const auto& j : qvplat::sim::journal_read())
        if (j.value("kind", "") == "reveal") out.push_back(j);
    return out;
}

// The archive the reply names, read back.
std::vector<ReportEntry> read_back(const std::string& reply, std::filesystem::path& path) {
    const std::size_t at = reply.find("\"path\":\"");
    // path is the reply's last member: skip the 8 characters of its key and opening quote, and
    // leave out the closing quote and brace, 10 in all.
    path = reply.substr(at + 8, reply.size() - at - 10);
    const std::string zip = qvtest::get(path);
    // The strict reader wants the report's fixed stamp; this archive carries the local time.
    std::vector<ReportEntry> entries;
    std::size_t p = 0;
    // Walks the local file headers, each 30 fixed bytes followed by name, extra field and data.
    // The central directory starts with another signature, which ends the loop. The data is taken
    // as it stands, so the entries must be stored, not compressed.
    while (p + 30 <= zip.size() && zip.compare(p, 4, "PK\x03\x04") == 0) {
        const auto u16 = [&](std::size_t o) {
            return static_cast<std::size_t>(static_cast<unsigned char>(zip[o]) | static_cast<unsigned char>(zip[o + 1]) << 8);
        };
        // The compressed size sits at offset 18 as two 16-bit halves, low half first.
        const std::size_t size = u16(p + 18) | u16(p + 20) << 16, name_len = u16(p + 26), extra = u16(p + 28);
        entries.push_back({zip.substr(p + 30, name_len), zip.substr(p + 30 + name_len + extra, size)});
        p += 30 + name_len + extra + size;
    }
    return entries;
}

TEST(SupportArchive, EntriesRedactionAndReveal) {
    DiagWorld w;
    // The sources are process-wide, so they are cleared here and again at the end to keep this
    // test apart from others.
    diag_sources() = {};
    diag_sources().state_json = [] { return std::string("{\"host\":\"studio\",\"ok\":1}"); };
    std::uint8_t secret[32];
    // Bytes 0x10 to 0x2f give 64 hex digits with letters among them, so the upper-case form
    // differs from the lower-case one.
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(0x10 + i);
    w.pair(secret);
    std::string hex = qv::hex_lower(secret, 32), upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // More than 5 MiB of filler forces the log to be cut to its last 4 MiB; the secrets follow the
    // filler so that they fall in the part that is kept.
    std::string lines;
    while (lines.size() < (5u << 20)) lines += "a line of the sender's log\n";
    w.put_data("sender.log", lines + "key " + hex + " and " + upper + " srt://h:9000/app/k 1 2 3 4 5 6\n");
    w.put_data("play-prefs.json", "{\"setup_done\":true}");
    w.put_data("brb-picture-cache.jpg", "jpg");
    // The link marker files carry the pairing's key id in their names.
    const std::string kid = qvlink::kid_of_secret(secret);
    // Sixteen characters are short of a 32-digit hex run, so a rule for long hex runs would not
    // take the id out of a file name.
    ASSERT_EQ(kid.size(), 16u);
    w.put_data("link-v4-sender-" + kid + ".ok", "ok");
    std::filesystem::create_directory(w.data() / "update");

    int status = 200;
    const std::string reply = support_logs(status, true);
    ASSERT_EQ(status, 200) << reply;
    std::filesystem::path path;
    const auto entries = read_back(reply, path);
    EXPECT_EQ(path.parent_path(), w.downloads());
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(Quorvane-support-\d{8}-\d{6}\.zip)")));
    EXPECT_EQ(reply, "{\"ok\":1,\"file\":\"" + path.filename().string() + "\",\"path\":\"" + path.string() + "\"}");
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // The indexes 0, 2, 3 and 5 used below rely on this order.
    EXPECT_EQ(names, (std::vector<std::string>{"README.txt", "diagnostics.txt", "state.json", "logs/sender.log",
                                               "logs/play-prefs.json", "files.txt"}));
    EXPECT_TRUE(std::regex_match(entries[0].data,
                                 std::regex("Quorvane support logs \\(Gaming PC\\)\r\nBuilt [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\\. "
                                            "Keys, tokens, pairing files, PC names, user names, IP addresses and window "
                                            "titles are removed\\. Nothing in here can link a PC or go live\\.\r\n")));
    EXPECT_EQ(entries[2].data, "{\"host\":\"<name>\",\"ok\":1}");
    const std::string& log = entries[3].data;
    EXPECT_EQ(log.rfind("(...earlier lines cut...)\n", 0), 0u);
    // Two keys of 64 digits become marks of 14 characters, which saves 100 bytes; the heading line
    // for the cut adds 26. The margins of 256 and 64 around 4 MiB leave room for both.
    EXPECT_GT(log.size(), 4194304u - 256);  // the hex runs got shorter
    EXPECT_LT(log.size(), 4194304u + 64);
    EXPECT_NE(log.find("key <hex redacted> and <hex redacted> srt://h:9000/app/<redacted> <code redacted>\n"), std::string::npos) << log.substr(log.size() - 100);
    for (const auto& e : entries) {
        EXPECT_EQ(e.data.find(hex), std::string::npos) << e.name;
        EXPECT_EQ(e.data.find(upper), std::string::npos) << e.name;
        EXPECT_EQ(e.data.find(kid), std::string::npos) << e.name;
    }
    const std::string& files = entries[5].data;
    // The list gives the size on disk, over 5 MiB here, not that of the shortened copy in the
    // archive.
    EXPECT_NE(files.find("sender.log  " + std::to_string(qvtest::get(w.data() / "sender.log").size()) + " bytes\r\n"),
              std::string::npos);
    EXPECT_EQ(files.find("brb-picture"), std::string::npos);
    EXPECT_NE(files.find("link-v4-sender-<redacted>.ok  2 bytes\r\n"), std::string::npos) << files;
    EXPECT_TRUE(privacy_check_now(entries));
    EXPECT_EQ(files.find("update"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".part"));

    const auto shown = reveals();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].value("path", ""), path.string());
    EXPECT_EQ(shown[0].value("folder", ""), w.downloads().string());
    // The second call passes false and must add no reveal, so the count stays at 1.
    status = 200;
    support_logs(status, false);
    EXPECT_EQ(reveals().size(), 1u);
    diag_sources() = {};
}

TEST(SupportArchive, Failures) {
    DiagWorld w;
    qvplat::fault::set("known_folder.unavailable:downloads");
    // Starts at 200 so that 500 proves the call set it.
    int status = 200;
    EXPECT_EQ(support_logs(status, true), "{\"error\":\"Could not find your Downloads folder\"}");
    EXPECT_EQ(status, 500);
    qvplat::fault::clear_all();

    // The archive cannot be renamed into place: no ".part" is left.
    std::filesystem::create_directories(w.downloads());
    qvplat::fault::set("files.move.denied:*");
    status = 200;
    EXPECT_EQ(support_logs(status, true), "{\"error\":\"Could not save the file in Downloads\"}");
    EXPECT_EQ(status, 500);
    qvplat::fault::clear_all();
    EXPECT_TRUE(qvtest::folder_names(w.downloads()).empty());
    EXPECT_TRUE(reveals().empty());
}

}  // namespace
