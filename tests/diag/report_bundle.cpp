// The report routes with a scripted set of files, the budget's trim order,
// and the report's contents from a data folder with no Streaming PC.
#include <gtest/gtest.h>

#include <thread>

#include "common/bytes/hex.h"
#include "diag/prepared_report.h"
#include "diag/report_bundle.h"
#include "diag/report_contents.h"
#include "link/pairing.h"
#include "platform/system/clock.h"
#include "platform/fault.h"
#include "tests/diag/support/diag_world.h"

namespace {

using namespace qvdiag;
using qvtest::DiagWorld;

// The status starts at 200 and is handed to diag_bundle_api by reference, which changes it for a
// refusal.
struct Reply {
    int status = 200;
    std::string body;
};

Reply call(PreparedReport& r, std::string_view method, std::string_view path, std::string_view arg,
           const ReportContents& contents = {}) {
    // Tests pass contents only when they prepare a report. The preview, view and save calls work
    // on what the PreparedReport already holds, so they use the empty default.
    Reply out;
    out.body = diag_bundle_api(r, method, path, arg, out.status, contents);
    return out;
}

ReportContents fixed(std::vector<ReportEntry> list) {
    // The list is captured by value because the returned function outlives the argument. Each call
    // hands out the same entries, and true means that the contents passed their privacy check.
    return [list](const std::string&, std::vector<ReportEntry>& entries) {
        entries = list;
        return true;
    };
}

// Skips the seven characters {"id":" and takes the 16 digits behind them. Use it only on a
// successful prepare reply, since an error body has other text there.
std::string id_of(const std::string& body) { return body.substr(7, 16); }

TEST(ReportBundle, PrepareViewPreviewSave) {
    DiagWorld w;
    PreparedReport r;
    const auto contents = fixed({{"summary.txt", "hello\n"}, {"play/crash/crash-x.dmp", "MDMP"}, {"b.txt", "b"}});
    const Reply first = call(r, "POST", "/api/diag/bundle", "{}", contents);
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string id1 = id_of(first.body);
    EXPECT_EQ(id1.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The archive lies in the temp folder under r.name. The path is taken now because the next
    // prepare changes the name.
    const std::filesystem::path temp1 = w.temp() / r.name;
    EXPECT_TRUE(std::filesystem::exists(temp1));

    const Reply second = call(r, "POST", "/api/diag/bundle", "", contents);
    const std::string id2 = id_of(second.body);
    ASSERT_NE(id1, id2);
    EXPECT_FALSE(std::filesystem::exists(temp1));  // the old report's file went with its handle
    // Only the latest report can be addressed: an id from before the second prepare gets 404,
    // though a report is ready.
    EXPECT_EQ(call(r, "GET", "/api/diag/bundle/preview", "id=" + id1).status, 404);

    const Reply preview = call(r, "GET", "/api/diag/bundle/preview", "");
    // A request without an id means the current report. The byte counts are those of the entries'
    // data, 6 for "hello" and its line feed, and the dump is marked as not being text.
    EXPECT_EQ(preview.body, "{\"id\":\"" + id2 + "\",\"name\":\"" + r.name +
                                "\",\"files\":[{\"name\":\"summary.txt\",\"bytes\":6,\"text\":true},"
                                "{\"name\":\"play/crash/crash-x.dmp\",\"bytes\":4,\"text\":false},"
                                "{\"name\":\"b.txt\",\"bytes\":1,\"text\":true}]}");
    EXPECT_EQ(call(r, "GET", "/api/diag/bundle/view", "id=" + id2 + "&f=summary.txt").body, "{\"text\":\"hello\\u000a\"}");
    // The name arrives percent-encoded and without an id. The entry does exist, as the preview
    // shows, but a dump is not text, so viewing it is refused with the same 404 as an absent file.
    const Reply dmp = call(r, "GET", "/api/diag/bundle/view", "f=play%2Fcrash%2Fcrash-x.dmp");
    EXPECT_EQ(dmp.status, 404);
    EXPECT_EQ(dmp.body, "{\"error\":\"This text file is not in the report.\"}");

    const Reply saved = call(r, "POST", "/api/diag/bundle/save", "{\"id\":\"" + id2 + "\"}");
    ASSERT_EQ(saved.status, 200) << saved.body;
    const std::filesystem::path target = w.desktop() / r.name;
    EXPECT_EQ(saved.body, "{\"path\":\"" + target.string() + "\"}");
    std::string zip;
    ASSERT_TRUE(r.read_archive(zip));
    EXPECT_EQ(qvtest::get(target), zip);
    // zip_size has to predict the archive to the byte, because trim_report compares that number
    // with the budget.
    EXPECT_EQ(zip.size(), zip_size(r.entries));
    // A second save answers the same path and writes nothing.
    std::filesystem::remove(target);
    EXPECT_EQ(call(r, "POST", "/api/diag/bundle/save", "{}").body, saved.body);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(ReportBundle, SaveOverAnExistingFileFails) {
    DiagWorld w;
    PreparedReport r;
    ASSERT_EQ(call(r, "POST", "/api/diag/bundle", "", fixed({{"summary.txt", "x"}})).status, 200);
    // A file already stands under the exact name that the save will use.
    qvtest::put(w.desktop() / r.name, "mine");
    const Reply saved = call(r, "POST", "/api/diag/bundle/save", "");
    EXPECT_EQ(saved.status, 500);
    EXPECT_EQ(saved.body, "{\"error\":\"Could not save the report to your Desktop.\"}");
    EXPECT_EQ(qvtest::get(w.desktop() / r.name), "mine");
    // The folder holds just the user's file, so a failed save leaves no partial or temporary file
    // on the Desktop.
    EXPECT_EQ(qvtest::folder_names(w.desktop()), std::vector<std::string>{r.name});
}

TEST(ReportBundle, Refusals) {
    DiagWorld w;
    PreparedReport r;
    struct Row {
        const char* method;
        const char* path;
        int status;
        const char* error;
    };
    // No report exists yet, still a wrong method gives 405 and not 404: the method is judged
    // before the report is looked for.
    const Row rows[] = {
        {"GET", "/api/diag/bundle", 405, "Method not available."},
        {"POST", "/api/diag/bundle/preview", 405, "Method not available."},
        {"GET", "/api/diag/bundle/save", 405, "Method not available."},
        {"GET", "/api/diag/bundle/preview", 404, "Prepare a new report to preview or save it."},
        {"POST", "/api/diag/bundle/save", 404, "Prepare a new report to preview or save it."},
    };
    for (const Row& row : rows) {
        const Reply got = call(r, row.method, row.path, "");
        EXPECT_EQ(got.status, row.status) << row.method << row.path;
        EXPECT_EQ(got.body, std::string("{\"error\":\"") + row.error + "\"}");
    }
    // False from the contents function means the privacy check failed, which has its own status,
    // 422. An exception or an oversized entry gives 500 below.
    const Reply refused = call(r, "POST", "/api/diag/bundle", "", [](const std::string&, std::vector<ReportEntry>&) { return false; });
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body, "{\"error\":\"The report failed its privacy check. No report was created.\"}");
    // The return type must be written out: the body only throws, so it would be deduced as void
    // and the lambda would not convert to a function returning bool.
    const Reply threw = call(r, "POST", "/api/diag/bundle", "", [](const std::string&, std::vector<ReportEntry>&) -> bool {
        throw std::runtime_error("x");
    });
    EXPECT_EQ(threw.status, 500);
    EXPECT_EQ(call(r, "POST", "/api/diag/bundle", "", fixed({{"big", std::string(5000001, 'x')}})).status, 500);
    // None of the three failed prepares may leave an id behind, or a later preview or save would
    // act on a half-made report.
    EXPECT_TRUE(r.id.empty());

    // A request while another holds the lock answers at once, whatever its method.
    std::unique_lock hold(r.lock);
    std::thread other([&] {
        // A GET on this route is normally answered with 405, so the 409 shows that the lock is
        // tried before the method is looked at. The call runs on a second thread because this one
        // already owns the lock.
        const Reply busy = call(r, "GET", "/api/diag/bundle", "");
        EXPECT_EQ(busy.status, 409);
        EXPECT_EQ(busy.body, "{\"error\":\"A report is being prepared. Try again in a moment.\"}");
    });
    // Joined while the lock is still held, so the other thread cannot get it late and see a
    // different status. A std::thread destroyed without a join would also end the process.
    other.join();
}

TEST(ReportBundle, FileName) {
    // Month, day, hour and minute are padded to two digits, so 9:30 becomes 0930, and the name
    // ends in the full report id.
    EXPECT_EQ(report_file_name(2026, 12, 16, 9, 30, "0123456789abcdef"), "Quorvane-report-20261216-0930-0123456789abcdef.zip");
}

TEST(ReportBundle, TrimOrder) {
    // With its line feed each line is 1000 bytes, so n lines are n * 1000 bytes and the budgets
    // below can be worked out by hand.
    const std::string line(999, 'l');
    auto lines = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += line + "\n";
        return s;
    };
    std::vector<ReportEntry> base = {
        {"summary.txt", "s"},
        {"play/logs/sender.log", lines(100)},
        {"play/logs/sender.prev.log", lines(50)},
        {"live/logs/obs.prev.log", lines(30)},
        {"play/crash/crash-1.dmp", std::string(20000, 'd')},
        {"play/crash/crash-2.dmp", std::string(20000, 'd')},
    };
    // The untrimmed size is the base for the budgets: each row but the last takes from it the cost
    // of what should go.
    const std::uint64_t full = zip_size(base);
    struct Row {
        std::uint64_t budget;
        std::vector<std::string> names;
        std::size_t sender_log_bytes;
        bool fits;
    };
    // What an entry costs in a ZIP with stored data: 30 bytes of local header and 46 of central
    // directory make 76, the name is written in both, and the data is added as it is. The
    // 25-character name with 50000 bytes costs 50126, the 22-character one with 30000 bytes costs
    // 30120.
    const std::uint64_t prev_cost = 76 + 2 * 25 + 50000, live_prev_cost = 76 + 2 * 22 + 30000;
    // A budget equal to the size trims nothing. In the third row 4500 bytes are still missing once
    // both old logs are gone, and since whole lines of 1000 go, five are dropped and 95000 bytes
    // stay. In the fourth, 10000 bytes are missing even without the current log, so a 20000-byte
    // dump goes. In the last, the summary alone exceeds the budget: it is kept and the result is
    // false.
    const std::vector<Row> rows = {
        {full, {"summary.txt", "play/logs/sender.log", "play/logs/sender.prev.log", "live/logs/obs.prev.log",
                "play/crash/crash-1.dmp", "play/crash/crash-2.dmp"}, 100000, true},
        // The first old log alone is enough.
        {full - 10, {"summary.txt", "play/logs/sender.log", "live/logs/obs.prev.log", "play/crash/crash-1.dmp",
                     "play/crash/crash-2.dmp"}, 100000, true},
        // Both old logs, then the current log loses its first 5 lines.
        {full - prev_cost - live_prev_cost - 4500,
         {"summary.txt", "play/logs/sender.log", "play/crash/crash-1.dmp", "play/crash/crash-2.dmp"}, 95000, true},
        // The current log goes whole, then the last dump.
        {full - prev_cost - live_prev_cost - 100000 - 76 - 2 * 20 - 10000,
         {"summary.txt", "play/crash/crash-1.dmp"}, 0, true},
        {10, {"summary.txt"}, 0, false},
    };
    for (const Row& row : rows) {
        // trim_report edits the list in place, so each row starts from a fresh copy.
        std::vector<ReportEntry> e = base;
        bool trimmed = false;
        EXPECT_EQ(trim_report(e, trimmed, row.budget), row.fits) << row.budget;
        // The flag reports that something was removed, and it is also set in the last row, where
        // the result still does not fit.
        EXPECT_EQ(trimmed, row.budget < full);
        std::vector<std::string> names;
        for (const auto& x : e) names.push_back(x.name);
        EXPECT_EQ(names, row.names) << row.budget;
        for (const auto& x : e) {
            // The size is compared only if the log survived. Rows with 0 expect it to be gone,
            // which the list of names has already checked.
            if (x.name == "play/logs/sender.log") {
                EXPECT_EQ(x.data.size(), row.sender_log_bytes);
            }
        }
        if (row.fits) {
            EXPECT_LE(zip_size(e), row.budget);
        }
    }
}

TEST(ReportBundle, FinishChecksSecretsAndNotesTheLimit) {
    std::vector<ReportEntry> e = {{"live/x.txt", "has SECRETHEX inside"}};
    EXPECT_FALSE(finish_report(e, "sum", false, {"SECRETHEX"}));
    e = {{"a", "clean"}};
    // The third argument says that the report was trimmed. The summary is put in front of the
    // existing entries, and the limit note is added to its end.
    ASSERT_TRUE(finish_report(e, "sum", true, {"SECRETHEX"}));
    EXPECT_EQ(e[0].name, "summary.txt");
    EXPECT_EQ(e[0].data, "sum" + std::string(limit_note));
}

// No pairing: the summary carries the Gaming-PC-only note, the log is
// redacted, and the archive order is as listed.
TEST(ReportBundle, ContentsWithoutAStreamingPc) {
    DiagWorld w;
    w.put_data("sender.log", "connected to 192.168.1.20\n");
    w.put_data("tray.log", "tray ok\n");
    std::vector<ReportEntry> e;
    ASSERT_TRUE(report_contents("0123456789abcdef", e));
    std::vector<std::string> names;
    for (const auto& x : e) names.push_back(x.name);
    // The statistics, system and settings entries are present even though the data folder holds
    // only two logs.
    EXPECT_EQ(names, (std::vector<std::string>{"summary.txt", "play/logs/sender.log", "play/logs/tray.log", "stats.csv",
                                               "system.json", "settings.json"}));
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(e[0].data.rfind("Report ID: 0123456789abcdef\nQuorvane Gaming PC diagnostics\n", 0), 0u);
    EXPECT_NE(e[0].data.find("Gaming PC only: the streaming PC was unreachable"), std::string::npos);
    EXPECT_EQ(e[1].data, "connected to <lan-ip>\n");
}

// A form of the pairing secret that the rules leave alone (its key id, 16
// hex digits) stops the report; its hex text is redacted and passes.
TEST(ReportBundle, SecretInALogRefusesTheReport) {
    DiagWorld w;
    std::uint8_t secret[32];
    // The bytes run from 0xA0 to 0xBF, so the hex form is 64 digits, long enough for the hex rule,
    // which starts at 32.
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(0xA0 + i);
    w.pair(secret, "studio-box", "127.0.0.1", 9);  // nothing listens there
    w.put_data("tray.log", "secret " + qv::hex_lower(secret, 32) + "\n");
    std::vector<ReportEntry> e;
    EXPECT_TRUE(report_contents("0123456789abcdef", e));
    // At 16 digits the key id is below that rule's minimum and stays in the log text, where the
    // final privacy check finds it.
    w.put_data("tray.log", "linked as " + qvlink::kid_of_secret(secret) + "\n");
    e.clear();
    EXPECT_FALSE(report_contents("0123456789abcdef", e));
}

}  // namespace
