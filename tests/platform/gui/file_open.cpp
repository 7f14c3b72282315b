// The file-open dialog object: it waits for the user's answer, tells a
// cancel from a failure, and the invisible owner window it is shown from.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/gui/dialogs.h"
#include "platform/sim/control.h"
#include "platform/sim/gui_commands.h"

namespace {

using namespace qvplat;
using namespace qvplat::gui;

// Picks the dialog's entries out of the shared journal in order. Reading with a default skips
// entries that have no "kind" instead of throwing.
std::vector<sim::Json> dialog_entries() {
    std::vector<sim::Json> out;
    for (const auto& e : sim::journal_read())
        if (e.value("kind", "") == "file_dialog") out.push_back(e);
    return out;
}

FileOpenSpec picture_spec() {
    FileOpenSpec s;
    s.title = "Choose a picture";
    s.types = {{"Pictures (PNG, JPG)", "*.png;*.jpg;*.jpeg"}, {"All files", "*.*"}};
    s.options = {"file_must_exist"};
    return s;
}

TEST(FileOpen, WaitsForTheAnswerAndTellsCancelFromFailure) {
    sim::TempMachine machine;
    // A leftover value, so the checks below prove that the dialog sets the path.
    std::string path = "stale";
    // The dialog blocks until answered, so it runs on its own thread. Without the async policy it
    // might be deferred until get(), and the loop below would wait forever.
    auto shown = std::async(std::launch::async, [&] { return show_file_open_dialog(0, picture_spec(), path); });
    // Still waiting once it is on screen: nothing has answered yet.
    while (dialog_entries().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A timeout is the wanted outcome: the dialog is on screen and must not have returned by
    // itself.
    EXPECT_EQ(shown.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_EQ(sim::run_gui_command({"file-answer", "/tmp/brb.png"}), 0);
    EXPECT_EQ(shown.get(), FileOpenResult::chosen);
    EXPECT_EQ(path, "/tmp/brb.png");

    // Here the answer is given before the dialog opens and is kept for it, so the blocking call
    // can run on this thread.
    ASSERT_EQ(sim::run_gui_command({"file-answer", "--cancel"}), 0);
    EXPECT_EQ(show_file_open_dialog(0, picture_spec(), path), FileOpenResult::cancelled);
    // Cancelling also empties the path; the picture chosen before must not linger.
    EXPECT_EQ(path, "");
    ASSERT_EQ(sim::run_gui_command({"file-answer", "--fail"}), 0);
    EXPECT_EQ(show_file_open_dialog(0, picture_spec(), path), FileOpenResult::failed);

    const auto d = dialog_entries();
    // Three dialogs leave a "shown" and a "closed" entry each, so the outcomes are at the odd
    // indexes 1, 3 and 5.
    ASSERT_EQ(d.size(), 6u);
    EXPECT_EQ(d[0]["event"], "shown");
    EXPECT_EQ(d[0]["title"], "Choose a picture");
    EXPECT_EQ(d[0]["types"][1], (sim::Json{{"name", "All files"}, {"spec", "*.*"}}));
    EXPECT_EQ(d[0]["type_index"], 1);
    EXPECT_EQ(d[1]["event"], "closed");
    EXPECT_EQ(d[1]["path"], "/tmp/brb.png");
    EXPECT_EQ(d[3]["result"], "cancelled");
    EXPECT_TRUE(d[3]["path"].is_null());
    EXPECT_EQ(d[5]["result"], "failed");
}

TEST(FileOpen, OwnerWindowIsAnInvisiblePopUp) {
    sim::TempMachine machine;
    const WindowHandle w = create_owner_window({960, 540});
    ASSERT_NE(w, 0u);
    EXPECT_TRUE(gui::is_window(w));
    // Starting at -1 shows that the zeros come from the call.
    int cw = -1, ch = -1;
    ASSERT_TRUE(gui::client_size(w, cw, ch));
    EXPECT_EQ(cw, 0);
    EXPECT_EQ(ch, 0);
    EXPECT_TRUE(gui::destroy_window(w));
    // The journal is searched by window handle after the window is gone, as its "create" entry
    // stays. The point passed in must appear there as x and y.
    bool journaled = false;
    for (const auto& e : sim::journal_read())
        if (e.value("kind", "") == "window" && e.value("event", "") == "create" && e.value("hwnd", 0ull) == w)
            journaled = e["class"] == "Static" && e["x"] == 960 && e["y"] == 540 &&
                        e["styles"] == sim::Json({"popup", "tool_window", "topmost"});
    EXPECT_TRUE(journaled);
}

}  // namespace
