// The record file against a hostile disk: no folder, a folder where the file
// should be, files of the wrong size, garbage, a folder that cannot be written,
// and saves whose write, flush or rename fails. The game never crashes, keeps
// a new record in memory for the run and shows it, and never loses a good
// record file to a failed save.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>

#include "reliability_support.h"

namespace {

namespace fs = std::filesystem;
using namespace reliability;

// Fault injection. The runtime's save goes through the C library's renameat,
// linkat, fsync and write; these definitions take their place in this test
// program and fail on demand as a broken disk would, else do the real work.
std::atomic<bool> rename_fails{false};
std::atomic<bool> fsync_fails{false};
std::atomic<bool> disk_full{false};
// Bytes a file may still take before the write stops short (a file size
// limit), or -1.
std::atomic<long> room_left{-1};

}  // namespace

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    if (rename_fails) {
        errno = EIO;
        return -1;
    }
    return int(syscall(SYS_renameat, from_dir, from, to_dir, to));
}

// A full disk refuses the data, never standard output or error.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
    if (fd > 2 && disk_full) {
        errno = ENOSPC;
        return -1;
    }
    if (fd > 2 && room_left >= 0) {
        if (room_left == 0) {
            errno = EFBIG;
            return -1;
        }
        size = std::min(size, size_t(room_left.load()));
        room_left -= long(size);
    }
    return ssize_t(syscall(SYS_write, fd, data, size));
}

extern "C" int fsync(int fd) {
    if (fsync_fails) {
        errno = EIO;
        return -1;
    }
    return int(syscall(SYS_fsync, fd));
}

namespace {

const std::vector<uint8_t> SCORE_12340 = {0x34, 0x30, 0, 0};

class Record : public CopiedGameTest {
protected:
    Record() : CopiedGameTest("record") {}
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(dir + "/dat", fs::perms::owner_all, ignored);
        CopiedGameTest::TearDown();
    }

    // The title shows the record through an integer text object.
    static void expect_title_shows(int32_t value) {
        ASSERT_TRUE(on_title());
        const CTEXT* t = find_int_text(&game_state.record);
        ASSERT_NE(t, nullptr) << "no record on the title";
        EXPECT_EQ(*static_cast<const int32_t*>(t->data), value);
    }

    // From the title: a game that ends by escape with `final_score`.
    static void play_game_scoring(int32_t final_score) {
        press(KEY_SPACE, ' ');
        ASSERT_TRUE(run_until([] { return !live("zumi").empty(); }, 300, "player"));
        game_state.score = final_score;
        ASSERT_TRUE(end_game_with_escape());
    }

    static void start_program() {
        new vexo_program();
        ASSERT_TRUE(run_until(on_title, 20, "title"));
    }

    static bool temporary_left() {
        if (!fs::is_directory("dat")) return false;
        for (const std::string& name : folder_names("dat"))
            if (name != "kelbix.dat") return true;
        return false;
    }

    static std::set<std::string> folder_names(const std::string& folder) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
        return names;
    }
};

// ---------------------------------------------------------------------------
// Whatever sits at the record's path, start-up reads no record and a better
// score is kept and shown; what the disk holds afterwards is the case's.

struct DISK_CASE {
    const char* what;
    std::function<void()> prepare;
    // After a game of 12340: the bytes at "dat/kelbix.dat" (empty: no file).
    std::vector<uint8_t> saved;
};

TEST_F(Record, WhateverIsOnDiskTheGameRunsAndKeepsItsRecord) {
    std::vector<uint8_t> big(4096, 0x11), garbage = {0xde, 0xad, 0xbe, 0xef, 0x42, 0x13, 0x37, 0x00, 0xff};
    const DISK_CASE cases[] = {
        {"no dat folder", [] { fs::remove_all("dat"); }, {}},
        {"dat is a file", [] { fs::remove_all("dat"); write_file("dat", {1, 2, 3, 4}); }, {}},
        {"the record file is a folder", [] { fs::create_directories("dat/kelbix.dat/inner"); }, {}},
        {"a 3-byte file", [] { write_file("dat/kelbix.dat", {1, 2, 3}); }, SCORE_12340},
        {"a 4096-byte file", [&] { write_file("dat/kelbix.dat", big); }, SCORE_12340},
        {"9 bytes of garbage", [&] { write_file("dat/kelbix.dat", garbage); }, SCORE_12340},
        {"the record file is a named pipe", [] { ASSERT_EQ(mkfifo("dat/kelbix.dat", 0644), 0); }, SCORE_12340},
    };
    const std::string home = dir;
    for (const DISK_CASE& c : cases) {
        SCOPED_TRACE(c.what);
        start_headless_runtime_for_tests();
        reset_game_state();
        ASSERT_EQ(chdir(home.c_str()), 0);
        fs::remove_all("dat");
        fs::create_directories("dat");
        c.prepare();
        PIPE_WATCHDOG watch("dat/kelbix.dat", 30);
        begin_frames();

        start_program();
        EXPECT_EQ(game_state.record, INITIAL_RECORD);
        expect_title_shows(INITIAL_RECORD);

        play_game_scoring(12340);
        EXPECT_EQ(game_state.record, 12340);
        expect_title_shows(12340);
        EXPECT_FALSE(temporary_left());
        if (c.saved.empty())
            EXPECT_FALSE(fs::is_regular_file("dat/kelbix.dat")) << "nothing could be saved";
        else
            EXPECT_EQ(file_bytes("dat/kelbix.dat"), c.saved);
        if (fs::is_directory("dat/kelbix.dat")) { EXPECT_TRUE(fs::is_directory("dat/kelbix.dat/inner")); }
        if (fs::is_regular_file("dat")) { EXPECT_EQ(file_bytes("dat"), (std::vector<uint8_t>{1, 2, 3, 4})); }

        // A second, lower game of the same run saves nothing and keeps the record.
        play_game_scoring(11000);
        EXPECT_EQ(game_state.record, 12340);
        expect_title_shows(12340);
        quit_from_title();
        EXPECT_FALSE(watch.freed()) << "the game waited on the named pipe";
    }
}

// ---------------------------------------------------------------------------
// A good record file and a save that fails at one of its steps: the old file
// stays byte for byte, no temporary file is left, the run keeps the new
// record; once the disk works again the next better game is saved.

const std::vector<uint8_t> GOOD_5000 = {0x88, 0x13, 0, 0};

struct SAVE_FAULT {
    const char* what;
    std::function<void()> break_disk;
    std::function<void()> mend_disk;
    const char* reason;  // as the player is told
};

TEST_F(Record, AFailedSaveKeepsTheGoodFile) {
    const SAVE_FAULT faults[] = {
        {"the rename fails", [] { rename_fails = true; }, [] { rename_fails = false; }, "Input/output error"},
        {"the flush fails", [] { fsync_fails = true; }, [] { fsync_fails = false; }, "Input/output error"},
        {"the write stops short", [] { room_left = 2; }, [] { room_left = -1; }, "File too large"},
        {"the disk is full", [] { disk_full = true; }, [] { disk_full = false; }, "No space left on device"},
    };
    const std::string home = dir;
    for (const SAVE_FAULT& f : faults) {
        SCOPED_TRACE(f.what);
        start_headless_runtime_for_tests();
        reset_game_state();
        ASSERT_EQ(chdir(home.c_str()), 0);
        write_file("dat/kelbix.dat", GOOD_5000);
        PIPE_WATCHDOG watch("dat/kelbix.dat.tmp", 30);
        begin_frames();

        start_program();
        EXPECT_EQ(game_state.record, 5000);
        f.break_disk();
        testing::internal::CaptureStderr();
        play_game_scoring(6000);
        f.mend_disk();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("kelbix: the best score 6000 could not be saved in dat/kelbix.dat: ") + f.reason + "\n");
        EXPECT_EQ(file_bytes("dat/kelbix.dat"), GOOD_5000) << "the good record survives";
        EXPECT_EQ(folder_names("dat"), std::set<std::string>{"kelbix.dat"}) << "no temporary file is left";
        EXPECT_EQ(game_state.record, 6000);
        expect_title_shows(6000);

        testing::internal::CaptureStderr();
        play_game_scoring(7000);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(file_bytes("dat/kelbix.dat"), (std::vector<uint8_t>{0x58, 0x1B, 0, 0}));
        quit_from_title();
        EXPECT_FALSE(watch.freed()) << "the game waited on the named pipe";
    }
}

// A folder the game may not write to. Permissions do not stop root, so as
// root the game runs in a child process that has given up its privileges.
TEST_F(Record, AFolderThatCannotBeWrittenKeepsTheGoodFile) {
    write_file("dat/kelbix.dat", GOOD_5000);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::permissions("dat", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    auto play = [] {
        start_program();
        EXPECT_EQ(game_state.record, 5000);
        testing::internal::CaptureStderr();
        play_game_scoring(6000);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "kelbix: the best score 6000 could not be saved in dat/kelbix.dat: Permission denied\n");
        EXPECT_EQ(game_state.record, 6000);
        expect_title_shows(6000);
        quit_from_title();
    };
    if (geteuid() != 0) {
        play();
    } else {
        std::fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const uid_t NOBODY = 65534;
            if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(3);
            play();
            std::fflush(nullptr);
            _exit(HasFailure() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the game in the child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
    }
    EXPECT_EQ(file_bytes("dat/kelbix.dat"), GOOD_5000);
    EXPECT_FALSE(temporary_left());
}

// Links planted where a save might put its new file: beside the record under
// the name a fixed temporary would have, and at the record itself. The file
// outside is never written; the record becomes a file of its own.
TEST_F(Record, ASaveNeverWritesThroughAPlantedLink) {
    const std::vector<uint8_t> outside_bytes = {'k', 'e', 'e', 'p'};
    const std::string outside = dir + "/outside";
    const std::string home = dir;
    for (const char* planted : {"dat/kelbix.dat.tmp", "dat/kelbix.dat"}) {
        SCOPED_TRACE(planted);
        ASSERT_EQ(chdir(home.c_str()), 0);
        fs::remove_all("dat");
        fs::create_directories("dat");
        write_file(outside, outside_bytes);
        fs::create_symlink(outside, planted);
        game_state.record = 12340;
        save_record();
        EXPECT_EQ(file_bytes(outside), outside_bytes);
        EXPECT_FALSE(fs::is_symlink(RECORD_PATH));
        EXPECT_EQ(file_bytes(RECORD_PATH), SCORE_12340);
    }
}

}  // namespace
