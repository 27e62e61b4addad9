// The paced main loop with the library's threads running: the whole program
// path (start-up, a windowed mode, frames paced by the timer thread, sounds
// mixed by the sound thread when there is a device, the close button on the
// window thread, shutdown) for about three seconds. Built with
// ThreadSanitizer (the tsan preset) it shows any race between those threads
// and ours; in every build it checks the pace and the clean exit.
#include <allegro.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* WINDOW_TITLE = "vexo paced loop";

std::atomic<int> frames_run{0};
// The game's own sound of an eaten dot.
const char* const BEEP_PATH = KELBIX_GAME_DIR "/wav/comecoco.wav";

// Draws a moving pixel, plays a short sound every 10 frames and counts
// frames; the window's close button ends it.
struct paced_root : CPROCESS {
    int beep = 0;
    paced_root() { register_main_process(this, "paced_root"); }
    PROCESS_BODY body() override {
        set_display_driver(2);
        set_mode(8);
        set_window_title(WINDOW_TITLE);
        beep = load_sound(BEEP_PATH, 0);
        for (;;) {
            int n = frames_run.fetch_add(1) + 1;
            background_put_pixel(n % 640, 240, n % 256);
            if (n % 10 == 0) play_sound(beep, 128, 256);
            co_await frame();
        }
    }
    void draw_hook(BITMAP*) override {}
};

TEST(PacedLoop, RunsAtItsPaceAndTheCloseButtonEndsIt) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    if (!have_program("xdotool")) GTEST_SKIP() << "needs xdotool";

    // From another thread: wait for the window, let it run three seconds,
    // then press its close button.
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        std::string window =
            shell(std::string("timeout 20 xdotool search --sync --name '") + WINDOW_TITLE + "' 2>/dev/null");
        if (window.empty()) return;
        std::this_thread::sleep_for(3s);
        closed = send_close_request(nullptr, std::stoul(window));
    });

    auto started = std::chrono::steady_clock::now();
    int code = run_program(0, nullptr, []() -> CPROCESS* { return new paced_root(); });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    closer.join();

    std::printf("paced loop: %d frames in %.2f s, sound %s\n", frames_run.load(), seconds,
                sound_ready ? "playing" : "off (no device)");
    ASSERT_TRUE(closed) << "the window never showed up or could not be closed";
    EXPECT_EQ(code, 0);
    // 25 frames a second for about three seconds, whatever the sanitizer costs.
    EXPECT_GE(frames_run.load(), 50);
    EXPECT_LE(frames_run.load(), int(seconds * 25) + 5);
}

}  // namespace
