/*
 * Lets tests run the tray's sound code without real processes, tools or time. SetUp points each
 * service in the shared sound environment at a field of the fixture, so a test changes what the
 * code sees by assigning to that field, even between two calls. Calls go the other way into runs
 * and snapshots, which tests count. The services capture the fixture's address, so TearDown must
 * put the environment back before the fixture goes away.
 */
#pragma once
// A tray with its sound services replaced: a process table, the anti-cheat
// gate, the list tool's answer, the sender's liveness and status, and the clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/tray/data_folder_fixture.h"
#include "tray/supervise/liveness.h"
#include "tray/lock_rank.h"
#include "tray/prefs/setup_prefs.h"
#include "tray/sound/keep_off.h"
#include "tray/sound/sound_env.h"

namespace qvtest {

inline qvplat::ProcessEntry proc(std::uint32_t pid, std::uint32_t parent, const char* exe) {
    qvplat::ProcessEntry e;
    e.pid = pid;
    e.parent_pid = parent;
    e.exe_file = exe;
    return e;
}

struct SoundTrayTest : DataFolderTest {
    std::vector<qvplat::ProcessEntry> procs;
    bool inspect = true;
    bool snapshot_ok = true;
    bool game = false;
    qv::Liveness live = qv::Liveness::alive;
    // JSON null: a status with no fields in it.
    std::string status = "null";
    bool fresh = true;  // the status is the running sender's own, and current
    std::string tool = "[]\n";
    std::uint64_t now = 1'000'000;
    int snapshots = 0;
    std::vector<std::vector<std::string>> runs;
    // Runs inside the snapshot call, so a test can change the watch while a scan is under way.
    std::function<void()> during_snapshot;

    void SetUp() override {
        DataFolderTest::SetUp();
        qv::SoundEnv& e = qv::sound_env();
        e.inspection_allowed = [this] { return inspect; };
        e.snapshot = [this](std::vector<qvplat::ProcessEntry>& out) {
            ++snapshots;
            if (during_snapshot) during_snapshot();
            out = snapshot_ok ? procs : std::vector<qvplat::ProcessEntry>{};
            return snapshot_ok;
        };
        e.folder = [this] { return folder; };
        e.run_tool = [this](const std::vector<std::string>& args) {
            runs.push_back(args);
            return tool;
        };
        e.liveness = [this] { return live; };
        e.sender_status = [this] { return status; };
        // A status counts as current only if the caller also says the sender is alive; fresh alone
        // isn't enough.
        e.status_fresh = [this](const std::string&, bool alive) { return fresh && alive; };
        e.game_in_front = [this] { return game; };
        e.tick = [this] { return now; };
        e.previews_held = [] { return false; };
        qv::exclude_watch_reset();
        {
            // The reset above keeps the generation, so it is zeroed by hand or the record numbers
            // would depend on earlier tests. The braces release the watch lock before MainLock is
            // taken below.
            std::lock_guard lock(qv::keep_off_watch_lock());
            qv::KeepOffWatch& w = qv::keep_off_watch();
            w.generation = 0;
            w.copies = 0;
            w.last_name.clear();
        }
        qv::last_app_list() = {};
        qv::MainLock main;
        qv::setup_prefs() = qv::SetupPrefs{};
    }
    void TearDown() override {
        qv::exclude_watch_reset();
        qv::reset_sound_env();
        DataFolderTest::TearDown();
    }

    void choose(const char* exe, std::uint32_t pid = 0, const char* mode = "hide") {
        qv::MainLock main;
        qv::SetupPrefs& p = qv::setup_prefs();
        p.audio_exclude_exe = exe;
        p.audio_exclude_pid = pid;
        p.audio_exclude_mode = mode;
    }
    // Returns a copy, so MainLock is already released when the caller passes it on.
    qv::SetupPrefs prefs() {
        qv::MainLock main;
        return qv::setup_prefs();
    }
    std::string record() const { return get(folder / "exclude-pid.txt"); }
    // The record expected in the current session.
    std::string expect(std::uint32_t target, const char* name, std::uint32_t gen, std::uint32_t tag) const {
        // Reads the session at the moment of the call; after a reset it would expect an empty one.
        return qv::exclude_record_text(target, name, qv::tray_exclude_session(), gen, tag);
    }
    // The lock is held while f runs, and the plain auto return hands back a copy, so no reference
    // into the watch outlives the lock.
    template <class F>
    auto watch(F f) {
        std::lock_guard lock(qv::keep_off_watch_lock());
        return f(qv::keep_off_watch());
    }
};

}  // namespace qvtest
