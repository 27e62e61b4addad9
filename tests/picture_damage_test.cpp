// Frames copy back from the background, and hash again, only the rows that
// writers marked. A scene that moves, turns, scales, mirrors and blends
// sprites, moves texts and the pointer and changes the background at random
// is checked every frame against the same frame restored and hashed whole.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "graphics_fixture.h"
#include "runtime/picture_hash.h"

namespace {

std::mt19937 dice;

int roll(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(dice); }

// A sprite that changes everything about itself every few frames; it has no
// draw hook of its own, so only the marks of its drawing count.
struct tumbler : CPROCESS {
    explicit tumbler(int g) {
        graph = g;
        register_process(this, "tumbler");
    }
    PROCESS_BODY body() override {
        for (;;) {
            if (roll(0, 3) == 0) {
                x = roll(-60, 700);
                y = roll(-60, 540);
                angle = roll(0, 3) == 0 ? 0 : roll(-360000, 360000);
                size = roll(0, 2) == 0 ? 100 : roll(10, 400);
                flags = roll(0, 7);  // mirrors and translucency
                region = roll(0, 4) == 0 ? 1 : 0;
            }
            co_await frame();
        }
    }
};

struct scene_root : CPROCESS {
    int32_t number = 0;
    int text = 0;
    scene_root() { register_main_process(this, "scene"); }
    PROCESS_BODY body() override {
        text = write_int(0, 100, 100, 4, &number);
        for (int g = 1; g <= 4; ++g) new tumbler(g);
        for (;;) {
            number = roll(0, 999999);
            if (roll(0, 2) == 0) move_text(text, roll(-20, 660), roll(-20, 500));
            mouse.x = roll(0, 639);
            mouse.y = roll(0, 479);
            mouse.angle = roll(-90000, 90000);
            mouse.size = roll(50, 300);
            switch (roll(0, 9)) {
                case 0: stamp_graphic_on_background(1, roll(1, 4), roll(-30, 670), roll(-30, 510)); break;
                case 1: background_put_pixel(roll(0, 639), roll(0, 479), roll(1, 255)); break;
                case 2: draw_graphic_on_background(1, roll(1, 4), roll(0, 639), roll(0, 479), 45000, 150, 0, 0); break;
                case 3:
                    if (roll(0, 10) == 0) clear_background();
                    break;
                default: break;
            }
            co_await frame();
        }
    }
};

std::vector<uint8_t> pixels() {
    std::vector<uint8_t> out;
    for (int y = 0; y < screen_buffers.back_buffer->h; ++y)
        out.insert(out.end(), screen_buffers.back_buffer->line[y],
                   screen_buffers.back_buffer->line[y] + screen_buffers.back_buffer->w);
    return out;
}

TEST(PictureDamage, OnlyMarkedRowsAreRestoredAndHashedYetEveryFrameIsWhole) {
    start_headless_runtime_for_tests();
    dice.seed(77);
    // Odd sizes, with transparent pixels inside, so turned edges fall anywhere.
    put_graphic(1, 1, 7, 5, 40);
    put_graphic(1, 2, 31, 9, 80);
    BITMAP* ring = put_graphic(1, 3, 24, 24, 120);
    rectfill(ring, 6, 6, 17, 17, 0);
    put_graphic(1, 4, 3, 60, 200);
    define_region(1, 100, 80, 300, 200);
    mouse.graph = 2;
    set_background_graphic(1, 2);
    new scene_root();
    runtime_testing.picture_hash_checked = true;
    int frames = 0;
    for (; frames < 1500; ++frames) {
        ASSERT_EQ(run_frame(false), FRAME_CONTINUE);
        hash_back_buffer();
        // Every third frame, the same frame drawn on a back buffer restored
        // whole (the next frame then hashes it whole; the two after not).
        if (frames % 3 != 0) {
            ASSERT_EQ(runtime_testing.picture_hash_differences, 0) << "frame " << frames << ": a changed row was not marked";
            continue;
        }
        std::vector<uint8_t> kept = pixels();
        damage_tracking = false;
        restore_back_buffer();
        take_z_snapshot();
        render_processes();
        set_clip_rect(screen_buffers.back_buffer, 0, 0, screen_buffers.back_buffer->w - 1,
                      screen_buffers.back_buffer->h - 1);
        damage_tracking = true;
        ASSERT_EQ(kept, pixels()) << "frame " << frames << ": a row drawn last frame was not restored";
        ASSERT_EQ(runtime_testing.picture_hash_differences, 0) << "frame " << frames << ": a changed row was not marked";
    }
}

// The arithmetic kept block by block is the library's hash, whatever rows
// are said to have changed, as long as the changed ones are among them.
TEST(PictureDamage, KeptBlocksGiveTheLibrarysHash) {
    std::vector<uint8_t> buf(size_t(640) * 480), colours(768);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 7 + i / 640);
    for (size_t i = 0; i < colours.size(); ++i) colours[i] = uint8_t(i);
    for (int c = 0; c < 4; ++c) {
        int depth = c % 2 ? 16 : 8;
        picture_hash_plain = c >= 2;
        SCOPED_TRACE(testing::Message() << depth << " bits" << (picture_hash_plain ? ", portable code" : ""));
        forget_picture_hash();
        PICTURE pic{depth == 8 ? 640 : 320, 480, depth, 640, buf.data(), depth == 8 ? colours.data() : nullptr};
        EXPECT_EQ(picture_hash(pic, nullptr), picture_hash_whole(pic));
        std::vector<uint8_t> changed(480, 0);
        for (int y : {0, 1, 2, 100, 101, 479}) {
            buf[size_t(y) * 640 + 5] ^= 0x5A;
            changed[size_t(y)] = 1;
        }
        colours[700] ^= 1;  // a colour changes with no row
        EXPECT_EQ(picture_hash(pic, changed.data()), picture_hash_whole(pic));
        std::fill(changed.begin(), changed.end(), 0);
        EXPECT_EQ(picture_hash(pic, changed.data()), picture_hash_whole(pic));
    }
    picture_hash_plain = false;
}

}  // namespace
