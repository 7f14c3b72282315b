// The FFmpeg folder check, the all-or-nothing load and the MISSING_FFMPEG
// listing, each over its own copy of the build's ffmpeg folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "sender/start/ffmpeg_api.h"
#include "sender/start/ffmpeg_startup.h"
#include "tests/sender/support/ffmpeg_env.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Runs the folder check and the load phase on temporary copies of the built FFmpeg folder, each
// spoiled in one way. copy_folder makes the copy, the test damages it, and run_phase returns the
// exit code with both output texts. A folder that fails the check is listed plainly, while one
// that passes but will not load gets a suffix saying so. Loaded functions land in the table behind
// ffmpeg(), which the tests inspect after a failure and after a success. The built folder itself
// is only read.
const fs::path built = fs::path(QV_BIN_DIR) / "ffmpeg";

// Copies just the names that the check asks for. copy_file throws if the target exists, so each
// call needs a root without an earlier copy.
fs::path copy_folder(const fs::path& root) {
    const fs::path d = root / "ffmpeg";
    fs::create_directories(d);
    for (const auto& name : qvsender::ffmpeg_check_names()) fs::copy_file(built / name, d / name);
    return d;
}

struct Phase {
    int code;
    std::string out, err;
};

// The folder that was chosen is dropped here; a test sees it through the "video parts" line in
// out. Both texts are read before fclose, which deletes the temporary files.
Phase run_phase(std::vector<fs::path> dirs, const std::string& option = {}) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    fs::path folder;
    const int code = qvsender::ffmpeg_load_phase_in(std::move(dirs), option, folder, out, err);
    Phase r{code, qvtest::file_text(out), qvtest::file_text(err)};
    std::fclose(out);
    std::fclose(err);
    return r;
}

// Each folder that was tried follows on its own line, indented by two spaces. When no folder is
// left to try, this head is the entire message.
const std::string missing_head =
    "Missing video parts \xE2\x80\x94 reinstall Quorvane (MISSING_FFMPEG). Looked for the video DLLs in:\n";

}  // namespace

TEST(FfmpegLoader, FolderCheckRefusesAnythingButFourPlainFiles) {
    qvtest::TempDir tmp;
    struct Case {
        const char* what;
        void (*spoil)(const fs::path& d, const fs::path& root);
        bool ok;
    };
    const Case cases[] = {
        {"all four", [](const fs::path&, const fs::path&) {}, true},
        {"one missing", [](const fs::path& d, const fs::path&) { fs::remove(d / "libswresample.so.4"); }, false},
        {"library is a folder",
         [](const fs::path& d, const fs::path&) {
             // The right name still exists after this, so a check for existence alone would
             // wrongly accept the folder.
             fs::remove(d / "libavcodec.so.59");
             fs::create_directory(d / "libavcodec.so.59");
         },
         false},
        {"library is a symlink",
         [](const fs::path& d, const fs::path&) {
             // The real library stays in the same folder and the link to it resolves, so being a
             // link is the one thing left to refuse.
             fs::rename(d / "libavformat.so.59", d / "real.so");
             fs::create_symlink(d / "real.so", d / "libavformat.so.59");
         },
         false},
        {"another major version",
         [](const fs::path& d, const fs::path&) { fs::rename(d / "libavcodec.so.59", d / "libavcodec.so.58"); },
         false},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Numbered roots keep the damage of one case away from the next.
        const fs::path root = tmp.path / std::to_string(i++);
        const fs::path d = copy_folder(root);
        c.spoil(d, root);
        EXPECT_EQ(qvsender::has_ffmpeg_dlls(d), c.ok) << c.what;
    }
    // a symlinked folder is a reparse point
    const fs::path good = copy_folder(tmp.path / "good");
    // The target is an undamaged copy like the "all four" case, so the refusal comes from the link
    // and not from the contents.
    fs::create_directory_symlink(good, tmp.path / "linked");
    EXPECT_FALSE(qvsender::has_ffmpeg_dlls(tmp.path / "linked"));
    EXPECT_FALSE(qvsender::has_ffmpeg_dlls(""));
}

// The folder exists but fails the check, so its line carries no "present but could not be loaded"
// suffix.
TEST(FfmpegLoader, MissingLibraryEndsWithExit3AndTheListing) {
    qvtest::TempDir tmp;
    const fs::path d = copy_folder(tmp.path);
    fs::remove(d / "libavformat.so.59");
    const Phase p = run_phase({d});
    EXPECT_EQ(p.code, 3);
    EXPECT_EQ(p.err, missing_head + "  " + d.string() + "\n");
    EXPECT_EQ(p.out, "");
}

TEST(FfmpegLoader, SymlinkedLibraryIsNotPresent) {
    qvtest::TempDir tmp;
    const fs::path d = copy_folder(tmp.path);
    fs::remove(d / "libavutil.so.57");
    // The link leads to a good library that could be loaded, yet the folder is reported just as if
    // the file were missing.
    fs::create_symlink(built / "libavutil.so.57", d / "libavutil.so.57");
    const Phase p = run_phase({d});
    EXPECT_EQ(p.code, 3);
    EXPECT_EQ(p.err, missing_head + "  " + d.string() + "\n");
}

TEST(FfmpegLoader, MissingSymbolIsPresentButCouldNotBeLoaded) {
    qvtest::TempDir tmp;
    const fs::path d = copy_folder(tmp.path);
    // a real library under the wrong name: it loads, but none of its names resolve
    fs::remove(d / "libavformat.so.59");
    // The file has the expected name and is a plain file, so the folder check passes and the
    // failure comes later, at symbol lookup.
    fs::copy_file(built / "libswresample.so.4", d / "libavformat.so.59");
    const Phase p = run_phase({d});
    EXPECT_EQ(p.code, 3);
    EXPECT_EQ(p.err, missing_head + "  " + d.string() + " (present but could not be loaded)\n");
    // The avformat slot stays empty after the failed load, so callers do not find a half-filled
    // table.
    EXPECT_FALSE(qvsender::ffmpeg().avformat_write_header);
}

TEST(FfmpegLoader, BrokenLibraryIsPresentButCouldNotBeLoaded) {
    qvtest::TempDir tmp;
    const fs::path d = copy_folder(tmp.path);
    // This one fails when the library is opened, before any symbol lookup, and gives the same
    // message as a missing symbol.
    qvtest::put(d / "libavcodec.so.59", "not a library");
    const Phase p = run_phase({d});
    EXPECT_EQ(p.code, 3);
    EXPECT_EQ(p.err, missing_head + "  " + d.string() + " (present but could not be loaded)\n");
}

TEST(FfmpegLoader, OtherFfmpegDirEmptiesTheListButTheDefaultInOtherCaseLoads) {
    qvtest::TempDir tmp;
    const fs::path d = copy_folder(tmp.path);
    // The option filters the list instead of adding to it: a folder that is not already listed
    // leaves nothing to try, so not even the default appears in the message.
    Phase p = run_phase({d}, (tmp.path / "elsewhere").string());
    EXPECT_EQ(p.code, 3);
    EXPECT_EQ(p.err, missing_head);

    std::string upper = d.string();
    // The cast matters because toupper is undefined for negative char values, which bytes outside
    // ASCII can be.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    p = run_phase({d}, upper);
    ASSERT_EQ(p.code, 0) << p.err;
    // The match ignores case, but the folder is loaded and printed in its original spelling, not
    // in the upper-case form given as the option.
    EXPECT_EQ(p.out, "video parts: " + d.string() + "\n");
    EXPECT_EQ(qvsender::empty_slots(qvsender::ffmpeg()), 0);
    EXPECT_EQ(qvsender::av_error_text(AVERROR_ENCODER_NOT_FOUND), "Encoder not found");
}

TEST(FfmpegLoader, FolderBesideTheExecutableAndTheLongPathLimit) {
    EXPECT_EQ(qvsender::ffmpeg_dirs_for("/opt/q/quorvane"), std::vector<fs::path>{"/opt/q/ffmpeg"});
    // With the slash this path has 259 characters and still gives a folder; one more character,
    // 260, gives none.
    EXPECT_EQ(qvsender::ffmpeg_dirs_for("/" + std::string(258, 'a')).size(), 1u);
    EXPECT_TRUE(qvsender::ffmpeg_dirs_for("/" + std::string(259, 'a')).empty());
    const auto own = qvsender::ffmpeg_dirs();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0], built);
}
