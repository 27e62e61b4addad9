// Whole games driven frame by frame: title, start of each life, lives and
// extra lives, fruit, level end, game over with the record, quitting; a bot
// that clears a level; a long run with the ghosts loose.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "game_fixture.h"
#include "maze_bot.h"
#include "reliability_support.h"

namespace {

using namespace reliability;

// Drives a whole game frame by frame through the fixture's run, run_until and press. The helpers
// below reach the title or play, read and write the record file, and end a game.
class FlowTest : public CopiedGameTest {
protected:
    FlowTest() : CopiedGameTest("flow") {}

    void start_program() {
        // The program object is not kept here. One frame runs so that it takes its first step.
        new vexo_program();
        run(1);
    }

    // From the title to the moment the first player runs.
    void start_game() {
        // Allows 50 frames for the title and 200 after the space bar for a "zumi" process to be
        // alive.
        run_until([] { return find_text("Pulsa una tecla para jugar") != nullptr; }, 50, "title");
        press(KEY_SPACE, ' ');
        run_until([] { return !live("zumi").empty(); }, 200, "player");
    }

    // Writes the record file raw, replacing it. The runtime reads it as a little-endian 32-bit
    // number, so {5, 0, 0, 0} gives a record of 5.
    void write_record_file(std::vector<uint8_t> bytes) {
        std::ofstream out("dat/kelbix.dat", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<uint8_t> record_file() {
        std::ifstream in("dat/kelbix.dat", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Escape for one frame ends the game; returns when the title is back.
    void end_game_with_escape() {
        // Escape is held for exactly one frame. Holding it longer also quits from the title, as
        // EscapeHeldThroughGameOverQuits shows.
        key[KEY_ESC] = 1;
        run(1);
        key[KEY_ESC] = 0;
        run_until([] { return find_text("Fin del juego") != nullptr; }, 5, "game over");
        run_until([] { return find_text("Pulsa una tecla para jugar") != nullptr; }, 60, "title after game over");
    }
};

TEST_F(FlowTest, TitleScreen) {
    start_program();
    EXPECT_EQ(game_sounds.eat_ghost, 1);
    EXPECT_EQ(game_sounds.title, 7);
    EXPECT_EQ(game_state.record, INITIAL_RECORD);
    EXPECT_EQ(game_state.level, 1);
    EXPECT_EQ(game_state.player, nullptr);
    EXPECT_EQ(exit_key_enabled, 0);
    for (const char* t : {"Pulsa una tecla para jugar", "Record", CREDIT_TEXT})
        EXPECT_NE(find_text(t), nullptr) << t;
    // press_key_text counts from 1, hence the -1. At y 320 the invitation is shown; hiding it
    // moves it to y 640.
    EXPECT_EQ(texts[game_state.press_key_text - 1].y, 320);

    run(1);
    // Run on the title, the ghosts carry flag bit 4, which marks them translucent.
    ASSERT_EQ(live("fantasma").size(), 4u);
    for (CPROCESS* g : live("fantasma")) EXPECT_TRUE(g->flags & 4) << "title ghosts are translucent";
    EXPECT_EQ(live("parpadeante").size(), 4u);
    ASSERT_EQ(live("titulo").size(), 1u);
    CPROCESS* logo = live("titulo")[0];
    EXPECT_EQ(logo->graph, GRAPH_LOGO);
    // The logo appears at y 52 and is at 50 a few frames later.
    EXPECT_EQ(logo->y, 52);

    // The invitation hides at the 7th frame of every 14 and comes back at the 14th.
    run(6);
    EXPECT_EQ(texts[game_state.press_key_text - 1].y, 640);
    EXPECT_EQ(logo->y, 50);
    run(7);
    EXPECT_EQ(texts[game_state.press_key_text - 1].y, 320);
    EXPECT_EQ(logo->y, 50);

    // Escape on the title ends the program with code 0.
    press(KEY_ESC, 27);
    // Escape needs three frames to end the program; the first two still continue.
    EXPECT_EQ(run_frame(false), FRAME_CONTINUE);
    EXPECT_EQ(run_frame(false), FRAME_CONTINUE);
    EXPECT_EQ(run_frame(false), FRAME_END);
    EXPECT_EQ(exit_code, 0);
}

TEST_F(FlowTest, EachLifeStartsWithTheReadyPause) {
    start_program();
    run_until([] { return find_text("Pulsa una tecla para jugar") != nullptr; }, 5, "title");
    press(KEY_SPACE, ' ');
    run_until([] { return find_text("!Preparado!") != nullptr; }, 10, "ready text");
    EXPECT_NE(find_text("Nivel"), nullptr);
    EXPECT_TRUE(live("fantasma").empty()) << "nothing moves during the pause";
    EXPECT_EQ(game_state.lives, 2);
    EXPECT_EQ(game_state.score, 0);
    ASSERT_EQ(live("vida").size(), 2u);
    EXPECT_EQ(live("parpadeante").size(), 4u);
    // The pause must last exactly READY_FRAMES frames.
    int paused = frames_until([] { return find_text("!Preparado!") == nullptr; }, 100, "end of the pause");
    EXPECT_EQ(paused, READY_FRAMES);
    run(1);
    ASSERT_EQ(live("zumi").size(), 1u);
    EXPECT_EQ(game_state.player, live("zumi")[0]);
    EXPECT_EQ(live("fantasma").size(), 4u);
    // Bit 4 is clear once play starts, so the ghosts are no longer translucent.
    for (CPROCESS* g : live("fantasma")) EXPECT_FALSE(g->flags & 4);
}

TEST_F(FlowTest, LostLivesRemoveIconsUntilTheGameIsOver) {
    start_program();
    start_game();
    // Keen ghosts find a player that stands still.
    game_state.level = 9;
    run_until([] { return game_state.lives == 1; }, 3000, "first death");
    // One more frame lets the icon of the lost life go before the count of "vida" processes is
    // checked.
    run(1);
    ASSERT_EQ(live("vida").size(), 1u) << "the icon of the life just lost goes";
    EXPECT_EQ(live("vida")[0]->x, LIFE_ICON_X);
    run_until([] { return find_text("!Preparado!") != nullptr; }, 5, "the next life");
    run_until([] { return game_state.lives == 0; }, 3000, "second death");
    run(1);
    EXPECT_TRUE(live("vida").empty()) << "the last life is played with no icon";
    run_until([] { return game_state.lives == -1; }, 3000, "third death");
    run(2);
    EXPECT_NE(find_text("Fin del juego"), nullptr);
}

TEST_F(FlowTest, LevelEndRestoresTheItemsAndTenWrapsToOne) {
    start_program();
    start_game();
    game_state.level = 10;
    // Stamping the eraser graphic removes the first pellet from the background, so item_at reads
    // 0. It reads CELL_PELLET again only if the level end redraws the items.
    stamp_graphic_on_background(GAME_FILE, GRAPH_PELLET_ERASER, PELLET_POSITIONS[0].x, PELLET_POSITIONS[0].y);
    ASSERT_EQ(item_at(PELLET_POSITIONS[0].x, PELLET_POSITIONS[0].y), 0);
    // A full count ends the level in the next frame. From level 10 the next level is 1, whose
    // fright time is 300 frames.
    game_state.items_eaten = ITEMS_PER_LEVEL;
    run(1);
    EXPECT_EQ(game_state.level, 1);
    EXPECT_EQ(fright_frames[game_state.level], 300);
    EXPECT_TRUE(live("zumi").empty());
    run(1);
    EXPECT_EQ(game_state.items_eaten, 0);
    EXPECT_EQ(item_at(PELLET_POSITIONS[0].x, PELLET_POSITIONS[0].y), CELL_PELLET) << "the items are back";
    EXPECT_EQ(live("vida").size(), 2u);
    EXPECT_EQ(live("parpadeante").size(), 4u);
    run_until([] { return !live("zumi").empty(); }, 100, "player of the next level");
    EXPECT_EQ(game_state.lives, 2);
}

// The main program runs after the player: a level completed while the player
// is dying kills it before it takes the life.
TEST_F(FlowTest, ALevelEndDuringTheDeathSequenceCostsNoLife) {
    start_program();
    start_game();
    game_state.level = 9;
    // Waits until the player shows a death graphic, then completes the level within that same
    // frame.
    run_until([] { return game_state.player && game_state.player->graph >= GRAPH_DEATH_FIRST; }, 3000,
              "death sequence");
    game_state.items_eaten = ITEMS_PER_LEVEL;
    run(1);
    // The level still advances and the life count stays at 2.
    EXPECT_EQ(game_state.level, 10);
    run_until([] { return !live("zumi").empty(); }, 100, "player of the next level");
    EXPECT_EQ(game_state.lives, 2);
    EXPECT_EQ(live("vida").size(), 2u);
}

TEST_F(FlowTest, TheRecordIsSavedOnlyWhenBeaten) {
    write_record_file({5, 0, 0, 0});
    start_program();
    EXPECT_EQ(game_state.record, 5);

    start_game();
    game_state.score = 1230;
    end_game_with_escape();
    EXPECT_EQ(game_state.record, 1230);
    // 0xCE + 0x04 * 256 = 1230, stored little-endian.
    EXPECT_EQ(record_file(), (std::vector<uint8_t>{0xCE, 0x04, 0, 0}));
    // The record number is two text entries after the invitation, and its data points to an int32.
    EXPECT_EQ(*static_cast<const int32_t*>(texts[game_state.press_key_text - 1 + 2].data), 1230)
        << "the title shows it";

    // Equal is not better: nothing is written.
    std::filesystem::remove("dat/kelbix.dat");
    start_game();
    game_state.score = 1230;
    end_game_with_escape();
    EXPECT_FALSE(std::filesystem::exists("dat/kelbix.dat"));

    start_game();
    game_state.score = 1240;
    end_game_with_escape();
    // 0xD8 + 0x04 * 256 = 1240.
    EXPECT_EQ(record_file(), (std::vector<uint8_t>{0xD8, 0x04, 0, 0}));
}

TEST_F(FlowTest, EscapeHeldThroughGameOverQuits) {
    start_program();
    start_game();
    key[KEY_ESC] = 1;
    FRAME_RESULT r = FRAME_CONTINUE;
    int frames = 0;
    // Escape is never released. Within 200 frames the game ends, the title never shows, and the
    // frame loop stops.
    while (r == FRAME_CONTINUE && frames < 200) {
        r = run_frame(false);
        frames++;
        EXPECT_EQ(find_text("Pulsa una tecla para jugar"), nullptr) << "the title must not show";
    }
    EXPECT_EQ(r, FRAME_STOP) << "no process is left";
}

// ---------------------------------------------------------------------------
// Per-frame checks, called directly

TEST_F(FlowTest, ExtraLivesAt10000And50000) {
    struct Case {
        const char* what;
        int lives_before, prev, now, lives_after;
    } cases[] = {
        {"below", 2, 9000, 9999, 2},
        {"crossing 10000", 2, 9990, 10000, 3},
        {"already above", 3, 10000, 10010, 3},
        {"crossing 50000", 3, 49990, 50000, 4},
        {"both in one frame", 2, 9990, 60000, 4},
        {"with no spare life", 0, 9990, 10005, 1},
    };
    // A life is won when prev_score < threshold <= score. Crossing both 10000 and 50000 in one
    // frame gives two lives. end_frame_scores then copies score into prev_score.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        game_state.lives = game_state.lives_shown = c.lives_before;
        game_state.prev_score = c.prev;
        game_state.score = c.now;
        check_extra_lives();
        end_frame_scores();
        EXPECT_EQ(game_state.lives, c.lives_after);
        EXPECT_EQ(game_state.lives_shown, c.lives_after);
        EXPECT_EQ(game_state.prev_score, c.now);
        if (c.lives_after > c.lives_before) {
            // The new life's icon is life_icons[lives - 1] at x = LIFE_ICON_X + LIFE_ICON_STEP *
            // (lives - 1). For example, with 3 lives, icon 2 sits two steps along.
            CPROCESS* icon = game_state.life_icons[c.lives_after - 1];
            EXPECT_EQ(icon->x, LIFE_ICON_X + LIFE_ICON_STEP * (c.lives_after - 1));
        }
    }
}

TEST_F(FlowTest, LosingALifeRemovesTheIconOfThatLife) {
    start_lives();
    run(2);
    game_state.lives = 1;
    // Only the first call reports the loss; the second must not remove another icon.
    EXPECT_TRUE(check_lost_life());
    EXPECT_FALSE(check_lost_life()) << "once per lost life";
    run(1);
    ASSERT_EQ(live("vida").size(), 1u);
    EXPECT_EQ(live("vida")[0]->x, LIFE_ICON_X);
    EXPECT_EQ(live("vida")[0]->y, 14);
}

TEST_F(FlowTest, FruitAt100And200) {
    load_game_graphics();
    game_state.items_eaten = 99;
    // At 99 nothing happens and the count is left alone.
    check_fruit();
    EXPECT_EQ(game_state.items_eaten, 99);
    game_state.items_eaten = 100;
    check_fruit();
    check_fruit();
    // Two calls at 100 leave 101, so the count is moved past 100 and only one of the calls makes a
    // fruit.
    EXPECT_EQ(game_state.items_eaten, 101) << "one fruit per count";
    run(1);
    ASSERT_EQ(live("fruta").size(), 1u);
    run(50);
    game_state.items_eaten = 200;
    check_fruit();
    run(1);
    EXPECT_EQ(live("fruta").size(), 2u) << "the first fruit does not stop the second";

    // The first fruit has run 51 of its 200 frames.
    run(149);
    EXPECT_EQ(live("fruta").size(), 2u);
    run(1);
    EXPECT_EQ(live("fruta").size(), 1u) << "an uneaten fruit lasts exactly 200 frames";
    // Neither fruit was eaten, so the score is untouched.
    EXPECT_EQ(game_state.score, 0);
}

TEST_F(FlowTest, AnEatenFruitShowsItsPoints) {
    load_game_graphics();
    // A corridor up from the player's start to the fruit's place, where it ends.
    draw_map({}, 0, 0);
    // Clears one cell for every 2 pixels of y, from the fruit's row down to the player's start, in
    // the fruit's column.
    for (int y = FRUIT_Y; y <= PLAYER_START_Y; y += 2) set_cell((FRUIT_X - 105) / 2, (y - 1) / 2, ' ');
    game_state.level = 10;
    // Up is held so the player walks the corridor to the fruit's place.
    key[KEY_UP] = 1;
    new zumi();
    run_until([] { return game_state.player && game_state.player->y == FRUIT_Y; }, 100, "player at the fruit's place");
    run(2);
    // The fruit is created where the player already stands, so the only thing delaying the
    // collision is the fruit's own first frame.
    new fruta();
    run(1);
    ASSERT_EQ(live("fruta").size(), 1u);
    auto* fruit = static_cast<fruta*>(live("fruta")[0]);
    run(1);
    EXPECT_EQ(fruit->graph, fruit_graph[10]);
    EXPECT_EQ(game_state.score, 0) << "not collidable in its first frame";
    run(1);
    // At level 10 eating the fruit is worth 2000 points.
    EXPECT_EQ(game_state.score, 2000);
    EXPECT_EQ(fruit->graph, 59);
    run(20);
    // The points graphic shows for 21 frames, then the fruit process ends.
    EXPECT_EQ(live("fruta").size(), 1u) << "the points show for 21 frames";
    run(1);
    EXPECT_TRUE(live("fruta").empty());
    EXPECT_EQ(game_state.score, 2000) << "eaten once";
}

TEST_F(FlowTest, ABotClearsTheFirstLevelAndTheSecondStarts) {
    start_program();
    start_game();
    MAZE_BOT bot;
    int frames = 0;
    while (game_state.level == 1 && frames < 8000) {
        // Every ghost is signalled dead each frame, so the bot can clear the level without dodging
        // them.
        signal_type("fantasma", STATUS_DEAD);  // the bot does not dodge
        if (!live("zumi").empty()) bot.steer(static_cast<zumi*>(live("zumi")[0]));
        ASSERT_EQ(run_frame(false), FRAME_CONTINUE);
        frames++;
    }
    // 8000 frames are allowed for the bot to clear level 1.
    ASSERT_EQ(game_state.level, 2) << "items eaten: " << game_state.items_eaten << " after " << frames << " frames";
    EXPECT_EQ(game_state.lives, 2);
    EXPECT_GE(game_state.score, 240 * 10 + 4 * 50);
    release_keys();
    run(1);
    EXPECT_EQ(game_state.items_eaten, 0);
    run_until([] { return find_text("!Preparado!") != nullptr; }, 5, "ready text of level 2");
    // The last text added carries the level number, which is 2 here.
    EXPECT_EQ(*static_cast<const int32_t*>(texts[text_count - 1].data), 2) << "Nivel 2";
    run_until([] { return !live("zumi").empty(); }, 100, "player of level 2");
}

TEST_F(FlowTest, ThousandsOfFramesWithTheGhostsLooseEndCleanly) {
    start_program();
    MAZE_BOT bot;
    int games = 0;
    for (int frame = 0; frame < 5000; frame++) {
        bool on_title = find_text("Pulsa una tecla para jugar") != nullptr;
        // On the title the space bar is pressed every 50th frame, starting new games for the whole
        // run.
        if (on_title && frame % 50 == 49) {
            press(KEY_SPACE, ' ');
            games++;
        }
        auto players = live("zumi");
        if (!players.empty()) bot.steer(static_cast<zumi*>(players[0]));
        else release_keys();
        ASSERT_EQ(run_frame(false), FRAME_CONTINUE) << "frame " << frame;
        ASSERT_GE(game_state.lives, -1);
        ASSERT_LE(game_state.items_eaten, ITEMS_PER_LEVEL);
        ASSERT_GE(game_state.level, 1);
        ASSERT_LE(game_state.level, LEVEL_COUNT);
        for (CPROCESS* g : live("fantasma")) {
            // Ghosts must never leave x 96..545 however long they roam.
            ASSERT_GE(g->x, 96);
            ASSERT_LE(g->x, 545);
        }
    }
    EXPECT_GE(games, 1);
    release_keys();
    // If a game is still running, one frame of Escape ends it before the wait for the title.
    if (find_text("Pulsa una tecla para jugar") == nullptr) {
        key[KEY_ESC] = 1;
        run(1);
        key[KEY_ESC] = 0;
    }
    run_until([] { return find_text("Pulsa una tecla para jugar") != nullptr; }, 5000, "title");
    press(KEY_ESC, 27);
    FRAME_RESULT r = FRAME_CONTINUE;
    // Escape on the title must end the program within five frames, with exit code 0.
    for (int i = 0; i < 5 && r == FRAME_CONTINUE; i++) r = run_frame(false);
    EXPECT_EQ(r, FRAME_END);
    EXPECT_EQ(exit_code, 0);
}

}  // namespace
