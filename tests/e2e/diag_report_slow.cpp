// Reports and support archives from the real tray with the Streaming-PC
// stand-in: a good report is previewed, viewed and saved to the Desktop; a
// secret in the Streaming PC's files or its refusal makes no report; a silent
// Streaming PC gives a Gaming-PC-only report; the tray menu's support path
// leaves a redacted archive in Downloads and shows it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "common/bytes/hex.h"
#include "common/json/json.h"
#include "diag/zip.h"
#include "link/pair_file.h"
#include "platform/fault.h"
#include "platform/sim/control.h"
#include "platform/sim/gui_commands.h"
#include "tests/e2e/support/paired_tray.h"
#include "tests/link/support/net_env.h"
#include "tests/support/env_guard.h"

namespace {

namespace fs = std::filesystem;
namespace sim = qvplat::sim;

// Known folders of the tray's user, inherited by the tray and the sender.
struct UserFolders {
    explicit UserFolders(const qvtest::TempDir& dir) {
        for (const char* sub : {"Desktop", "Downloads"}) fs::create_directories(dir.path / sub);
        env.set("XDG_DESKTOP_DIR", (dir.path / "Desktop").string());
        env.set("XDG_DOWNLOAD_DIR", (dir.path / "Downloads").string());
    }
    qvtest::EnvGuard env;
};

std::string secret_hex() {
    qvlink::Pairing p = qvlink::load_pairing();
    const std::string hex = qv::hex_lower(p.secret.data(), 32);
    p.wipe_secret();
    return hex;
}

std::string prepare(qvtest::PairedTray& w, int want_status) {
    const auto a = w.api("POST", "/api/diag/bundle", "{}");
    EXPECT_EQ(a.status, want_status) << a.body;
    if (a.status != 200) return a.body;
    return qv::json_parse_or_null(a.body).get("id").str();
}

TEST(DiagReportE2E, ReportsWithTheStreamingPcsReport) {
    QV_NEED_NETNS();
    qvtest::TempDir dir("qv-diag-e2e");
    UserFolders folders(dir);
    qvtest::PairedTray w(qvtest::lan_addr);
    ASSERT_TRUE(w.ready()) << w.tray_text();
    qvtest::put(w.data() / "sender.log", "sending to 192.168.77.2\n");

    // A good report: the Streaming PC's files follow the summary.
    const std::string id = prepare(w, 200);
    ASSERT_EQ(id.size(), 16u);
    const qv::JsonValue preview = w.call("GET", "/api/diag/bundle/preview?id=" + id);
    std::vector<std::string> names;
    for (const auto& f : preview.get("files").items) names.push_back(f.get("name").str());
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[0], "summary.txt");
    EXPECT_EQ(names[1], "live/system.json");
    EXPECT_NE(std::find(names.begin(), names.end(), "play/logs/sender.log"), names.end());
    const std::string summary = w.call("GET", "/api/diag/bundle/view?f=summary.txt").get("text").str();
    EXPECT_EQ(summary.rfind("Report ID: " + id + "\n", 0), 0u);
    EXPECT_EQ(summary.find("Gaming PC only"), std::string::npos);
    EXPECT_EQ(w.call("GET", "/api/diag/bundle/view?f=play/logs/sender.log").get("text").str(), "sending to <lan-ip>\n");
    EXPECT_TRUE(w.peer_wait_for("diag-got {\"t\":\"diag.collect\"}"));

    const std::string path = w.call("POST", "/api/diag/bundle/save", "{\"id\":\"" + id + "\"}").get("path").str();
    EXPECT_EQ(fs::path(path).parent_path(), dir.path / "Desktop");
    EXPECT_EQ(std::system(("unzip -tq '" + path + "' >/dev/null").c_str()), 0);
    const std::string zip = qvtest::get(path);
    std::vector<qvdiag::ReportEntry> entries;
    ASSERT_TRUE(qvdiag::zip_read_stored(zip, 64, entries));
    EXPECT_EQ(zip.size(), qvdiag::zip_size(entries));
    EXPECT_EQ(entries.size(), names.size());

    // The Streaming PC's log is redacted like the Gaming PC's, its stream key
    // and passphrase included.
    w.peer_say("diag-log-text pushing to rtmp://live.example.net/app/KEY0123 passphrase=PASS0123");
    ASSERT_TRUE(w.peer_wait_for("diag-log-text added"));
    const std::string last = prepare(w, 200);
    const std::string live_log = w.call("GET", "/api/diag/bundle/view?f=live/logs/receiver.log").get("text").str();
    EXPECT_NE(live_log.find("pushing to <stream URL removed> passphrase=<redacted>\n"), std::string::npos) << live_log;

    // The pairing's key id, which no rule removes, in the Streaming PC's own log: no report.
    qvlink::Pairing p = qvlink::load_pairing();
    w.peer_say("diag-log-text linked as " + p.kid);
    p.wipe_secret();
    ASSERT_TRUE(qvtest::wait_for([&] {
        const std::string t = w.peer_text();
        const std::size_t first = t.find("diag-log-text added");
        return first != std::string::npos && t.find("diag-log-text added", first + 1) != std::string::npos;
    }));
    EXPECT_EQ(prepare(w, 422), "{\"error\":\"The report failed its privacy check. No report was created.\"}");

    // A refusal: no report, and the last one stays.
    w.peer_say("diag refuse");
    ASSERT_TRUE(w.peer_wait_for("diag-armed refuse"));
    prepare(w, 422);
    EXPECT_EQ(w.call("GET", "/api/diag/bundle/preview").get("id").str(), last);

    // Silence: after the wait, a report of the Gaming PC alone.
    w.peer_say("diag silence");
    ASSERT_TRUE(w.peer_wait_for("diag-armed silence"));
    const std::string alone = prepare(w, 200);
    const std::string text = w.call("GET", "/api/diag/bundle/view?id=" + alone + "&f=summary.txt").get("text").str();
    EXPECT_NE(text.find("\nGaming PC only: the streaming PC was unreachable or did not provide a report."), std::string::npos);
    const qv::JsonValue alone_preview = w.call("GET", "/api/diag/bundle/preview");
    for (const auto& f : alone_preview.get("files").items)
        EXPECT_NE(f.get("name").str().rfind("live/", 0), 0u);
}

std::vector<std::string> report_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const std::string& name : qvtest::folder_names(folder))
        if (name.rfind("Quorvane-report-", 0) == 0) out.push_back(name);
    return out;
}

// The temporary archive lives while its report does: a newer report replaces
// it, and a tray that quits takes it along.
TEST(DiagReportE2E, TheTemporaryArchiveGoesWithTheTray) {
    QV_NEED_NETNS();
    qvtest::TempDir dir("qv-diag-e2e");
    UserFolders folders(dir);
    qvtest::PairedTray w(qvtest::lan_addr);
    ASSERT_TRUE(w.ready()) << w.tray_text();
    prepare(w, 200);
    const std::string second = prepare(w, 200);
    const auto held = report_files(w.temp());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(held[0].find(second), std::string::npos);
    ASSERT_TRUE(w.quit()) << w.tray_text();
    EXPECT_TRUE(report_files(w.temp()).empty());
}

TEST(DiagReportE2E, SupportArchiveFromTheTrayMenu) {
    QV_NEED_NETNS();
    qvtest::TempDir dir("qv-diag-e2e");
    UserFolders folders(dir);
    qvtest::PairedTray w(qvtest::lan_addr);
    ASSERT_TRUE(w.ready()) << w.tray_text();
    const std::string hex = secret_hex();
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    qvtest::put(w.data() / "sender.log", "k=" + hex + "\nK " + upper + "\n");

    ASSERT_EQ(sim::run_gui_command({"click", "--pid", std::to_string(w.tray_pid()), "right", "Save logs for support"})
                  .value_or(-1),
              0);
    const fs::path downloads = dir.path / "Downloads";
    std::vector<sim::Json> shown;
    ASSERT_TRUE(qvtest::wait_for([&] {
        shown.clear();
        for (const auto& j : sim::journal_read())
            if (j.value("kind", "") == "reveal") shown.push_back(j);
        return !shown.empty();
    }));
    const fs::path archive = shown[0].value("path", "");
    EXPECT_EQ(archive.parent_path(), downloads);
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_EQ(std::system(("unzip -tq '" + archive.string() + "' >/dev/null").c_str()), 0);
    const std::string bytes = qvtest::get(archive);
    EXPECT_EQ(bytes.find(hex), std::string::npos);
    EXPECT_EQ(bytes.find(upper), std::string::npos);
    EXPECT_NE(bytes.find("logs/sender.log"), std::string::npos);
    for (const auto& j : sim::journal_read()) EXPECT_NE(j.value("kind", ""), "message_box") << j.dump();
}

// Without a Downloads folder the menu's support path says so in a message box.
TEST(DiagReportE2E, SupportArchiveFailureFromTheTrayMenu) {
    qvplat::fault::set("known_folder.unavailable:downloads");
    qvtest::TrayWorld w;
    const int pid = w.start_tray({"--background"}).pid();
    ASSERT_TRUE(qvtest::wait_for([&] {
        for (const auto& j : sim::journal_read())
            if (j.value("kind", "") == "tray_icon") return true;
        return false;
    }));
    ASSERT_EQ(sim::run_gui_command({"click", "--pid", std::to_string(pid), "right", "Save logs for support"}).value_or(-1), 0);
    sim::Json box;
    ASSERT_TRUE(qvtest::wait_for([&] {
        for (const auto& j : sim::journal_read())
            if (j.value("kind", "") == "message_box") box = j;
        return !box.is_null();
    }));
    qvplat::fault::clear_all();
    EXPECT_EQ(box.value("text", ""), "Could not find your Downloads folder");
    EXPECT_EQ(box.value("caption", ""), "Quorvane");
}

}  // namespace
