// Shared set-up of the game's tests: a headless runtime in the game's folder,
// the game's graphics loaded, and small hand-drawn maze maps.
#pragma once

#include <allegro.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "game/game_testing.h"
#include "support/test_support.h"

// Screen positions of map cell (col, row): ghosts and eyes stand on even x and
// odd y, the player on even x and even y.
inline int cell_x(int col) { return 106 + 2 * col; }
inline int ghost_y(int row) { return 1 + 2 * row; }
inline int player_y(int row) { return 2 + 2 * row; }

inline void release_keys() {
    for (int i = 0; i < KEY_MAX; i++) key[i] = 0;
}

// Live processes in the table whose type name is exactly `type`.
inline std::vector<CPROCESS*> live(const char* type) {
    std::vector<CPROCESS*> found;
    for (int s = process_table.z_head; s != -1; s = process_table.z_next[s]) {
        CPROCESS* p = process_table.slots[s];
        if (p->status != STATUS_DEAD && std::strcmp(p->type_name, type) == 0) found.push_back(p);
    }
    return found;
}

class GameTest : public ::testing::Test {
protected:
    void SetUp() override {
        start_headless_runtime_for_tests();
        reset_game_state();
        release_keys();
        seed_random(12345);
        ASSERT_EQ(chdir(game_dir().c_str()), 0) << game_dir();
        begin_frames();
    }
    void TearDown() override { release_keys(); }

    // Where the test runs; record tests override it with a temporary copy.
    virtual std::string game_dir() { return KELBIX_GAME_DIR; }

    // File 1 and region 1, as the main program sets them up.
    void load_game_graphics() {
        ASSERT_EQ(load_fpg("fpg/kelbix.fpg"), 1) << "build the target kelbix_content_files first";
        define_region(GAME_REGION, 105, 0, 431, 480);
    }

    // Replaces the maze map by a drawing whose top-left character is cell
    // (col0, row0); everything else is wall. '#' wall, ' ' path, '.' dot,
    // 'o' pellet, '-' door.
    void draw_map(const std::vector<std::string>& rows, int col0, int row0) {
        BITMAP* map = graphic_bitmap(GAME_FILE, GRAPH_MAZE_MAP);
        ASSERT_NE(map, nullptr);
        clear_to_color(map, 0);
        for (size_t r = 0; r < rows.size(); r++)
            for (size_t c = 0; c < rows[r].size(); c++)
                set_cell(col0 + static_cast<int>(c), row0 + static_cast<int>(r), rows[r][c]);
    }

    void set_cell(int col, int row, char what) {
        int code = 0;
        switch (what) {
        case ' ': code = CELL_PATH; break;
        case '.': code = CELL_DOT; break;
        case 'o': code = CELL_PELLET; break;
        case '-': code = CELL_DOOR; break;
        default: code = 0; break;
        }
        putpixel(graphic_bitmap(GAME_FILE, GRAPH_MAZE_MAP), col, row, code);
    }

    // Runs frames that must all continue. A process made between frames enters
    // the table in the next frame and runs its first step in the one after.
    void run(int frames) {
        for (int i = 0; i < frames; i++) ASSERT_EQ(run_frame(false), FRAME_CONTINUE) << "frame " << i;
    }
};

// A copy of the game's folder, so tests may write the record file freely.
inline std::string copy_game_dir(const char* tag) {
    std::string dir = make_temp_dir(tag);
    std::filesystem::copy(KELBIX_GAME_DIR, dir,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    std::filesystem::create_directories(dir + "/dat");
    std::filesystem::remove(dir + "/dat/kelbix.dat");
    return dir;
}

// A game test that runs in its own copy of the game's folder, made on first
// use and removed after the test.
class CopiedGameTest : public GameTest {
protected:
    explicit CopiedGameTest(const char* tag) : tag(tag) {}
    std::string game_dir() override {
        if (dir.empty()) dir = copy_game_dir(tag);
        return dir;
    }
    void TearDown() override {
        GameTest::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    const char* tag;
    std::string dir;
};
