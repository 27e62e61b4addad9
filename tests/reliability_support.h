// Shared steps of the tests that drive the whole program frame by frame
// through a title, a game and quitting, and a bot that eats its way through
// the maze.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "game_fixture.h"
#include "maze_bot.h"

namespace reliability {

// The live text object showing `s`, or null.
inline const CTEXT* find_text(const char* s) {
    for (int i = 0; i < text_count; i++)
        if (texts[i].in_use && texts[i].kind == 1 && std::strcmp(static_cast<const char*>(texts[i].data), s) == 0)
            return &texts[i];
    return nullptr;
}

// The live integer text object showing `value`'s variable, or null.
inline const CTEXT* find_int_text(const int32_t* value) {
    for (int i = 0; i < text_count; i++)
        if (texts[i].in_use && texts[i].kind == 0 && texts[i].data == value) return &texts[i];
    return nullptr;
}

// The first live process whose type name is exactly `type`, or null; unlike
// live() it allocates nothing.
inline CPROCESS* first_live(const char* type) {
    for (int s = process_table.z_head; s != -1; s = process_table.z_next[s]) {
        CPROCESS* p = process_table.slots[s];
        if (p->status != STATUS_DEAD && std::strcmp(p->type_name, type) == 0) return p;
    }
    return nullptr;
}

// The title is up while its logo runs; this holds even when no text could be
// written (a full text table) or no font was loaded.
inline bool on_title() { return first_live("titulo") != nullptr; }

inline void press(int scancode, int ascii) { queue_key((scancode << 8) | ascii); }

// Runs frames until `done` holds; the frames that took, or -1 (with a
// failure) when the loop ends or `limit` frames pass first.
template <typename F>
int frames_until(F done, int limit, const char* what) {
    for (int frames = 0; frames < limit; frames++) {
        if (done()) return frames;
        FRAME_RESULT r = run_frame(false);
        if (r != FRAME_CONTINUE) {
            ADD_FAILURE() << "the loop ended (" << r << ") waiting for " << what;
            return -1;
        }
    }
    if (done()) return limit;
    ADD_FAILURE() << "no " << what << " after " << limit << " frames";
    return -1;
}
template <typename F>
bool run_until(F done, int limit, const char* what) {
    return frames_until(done, limit, what) >= 0;
}

// Escape held for one frame of play ends the game; returns once the title is
// back after the game-over text.
inline bool end_game_with_escape() {
    key[KEY_ESC] = 1;
    FRAME_RESULT r = run_frame(false);
    key[KEY_ESC] = 0;
    if (r != FRAME_CONTINUE) {
        ADD_FAILURE() << "the loop ended on escape during play";
        return false;
    }
    return run_until(on_title, 200, "title after the game over");
}

// Escape on the title: the loop must end with the end sequence and code 0.
inline void quit_from_title() {
    press(KEY_ESC, 27);
    FRAME_RESULT r = FRAME_CONTINUE;
    for (int i = 0; i < 10 && r == FRAME_CONTINUE; i++) r = run_frame(false);
    EXPECT_EQ(r, FRAME_END) << "escape on the title quits";
    EXPECT_EQ(exit_code, 0);
}

// The whole program once: start-up, title, a key starts a game whose player
// appears, escape ends it, escape on the title quits with code 0. The caller
// has made the main program; `during_play` runs once the player is in.
template <typename F>
void title_game_quit(F during_play) {
    ASSERT_TRUE(run_until(on_title, 20, "title"));
    press(KEY_SPACE, ' ');
    ASSERT_TRUE(run_until([] { return !live("zumi").empty(); }, 300, "player"));
    during_play();
    ASSERT_TRUE(end_game_with_escape());
    quit_from_title();
}
inline void title_game_quit() {
    title_game_quit([] { EXPECT_EQ(step_frames(25), FRAME_CONTINUE); });
}

// The window's message that the game's font or graphics could not be loaded.
inline bool on_missing_content() { return find_text(TEXT_MISSING_TITLE) != nullptr; }

// Pixels of the picture that differ from its top-left corner: text drawn on
// an otherwise plain picture.
inline int drawn_pixels() {
    int drawn = 0, plain = getpixel(screen_buffers.back_buffer, 0, 0);
    for (int y = 0; y < screen_buffers.back_buffer->h; y++)
        for (int x = 0; x < screen_buffers.back_buffer->w; x++)
            drawn += getpixel(screen_buffers.back_buffer, x, y) != plain;
    return drawn;
}

// Without its content the program waits for a key, then ends with code 1.
inline void quit_from_missing_content() {
    EXPECT_EQ(step_frames(25), FRAME_CONTINUE) << "the message waits for the player";
    press(KEY_SPACE, ' ');
    FRAME_RESULT r = FRAME_CONTINUE;
    for (int i = 0; i < 10 && r == FRAME_CONTINUE; i++) r = run_frame(false);
    EXPECT_EQ(r, FRAME_END) << "a key quits";
    EXPECT_EQ(exit_code, 1);
}

// The bytes of a regular file; nothing for anything else, which is never
// opened in a way that could wait (a named pipe left in the file's place).
inline std::vector<uint8_t> file_bytes(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st;
    std::vector<uint8_t> out;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        uint8_t chunk[4096];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0) out.insert(out.end(), chunk, chunk + n);
    }
    close(fd);
    return out;
}

// While it lives, a program that waits in opening the named pipe at `path`
// (which would block forever) is freed after `seconds`, and freed() says so:
// the test then fails instead of hanging.
class PIPE_WATCHDOG {
public:
    PIPE_WATCHDOG(std::string path, int seconds) : path_(std::move(path)) {
        thread_ = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (done_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) return;
            struct stat st;
            if (lstat(path_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
            // Both ends at once: frees a reader or a writer waiting in open.
            int fd = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return;
            freed_ = true;
            done_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; });
            close(fd);
        });
    }
    ~PIPE_WATCHDOG() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }
    bool freed() const { return freed_; }

private:
    std::string path_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::atomic<bool> freed_{false};
    std::thread thread_;
};

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace reliability
