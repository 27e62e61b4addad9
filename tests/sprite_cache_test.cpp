// The sprite cache against the library's own turning: random frames drawn
// with the cache and without it match pixel for pixel; every operation that
// writes into a graphic keeps an old picture of it from being drawn; pictures
// that are not reused stop being made; the memory limit holds.
#include <gtest/gtest.h>

#include <random>

#include "graphics/sprite_cache.h"
#include "graphics_fixture.h"

namespace {

// Every row of the back buffer, as bytes.
std::vector<uint8_t> snapshot() {
    // Row length in bytes is the width times the depth rounded up to whole bytes: 320 wide at 16
    // bits gives 640. Only those bytes of each line are copied, so any padding between lines never
    // enters a comparison.
    int row = screen_buffers.back_buffer->w * ((bitmap_color_depth(screen_buffers.back_buffer) + 7) / 8);
    std::vector<uint8_t> out;
    out.reserve(size_t(row) * size_t(screen_buffers.back_buffer->h));
    for (int y = 0; y < screen_buffers.back_buffer->h; ++y)
        out.insert(out.end(), screen_buffers.back_buffer->line[y], screen_buffers.back_buffer->line[y] + row);
    return out;
}

// Where two snapshots first differ, for the failure message.
std::string first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return "sizes differ";
    // Turns the flat index back into a pixel: with a row of 1280 bytes at 32 bits, index 1285
    // reports "1,1".
    int bpp = (bitmap_color_depth(screen_buffers.back_buffer) + 7) / 8, row = screen_buffers.back_buffer->w * bpp;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "first at " + std::to_string(int(i % size_t(row)) / bpp) + "," + std::to_string(int(i / size_t(row)));
    return "none";
}

// A background with something in every pixel, so that both transparency and
// blending show.
BITMAP* make_background() {
    BITMAP* b = create_bitmap(screen_buffers.back_buffer->w, screen_buffers.back_buffer->h);
    // At 8 bits the indices run 1..254, never 0, the library's 8-bit mask colour, so no background
    // pixel reads as transparent. Deeper modes get a gradient that changes with both x and y.
    bool deep = bitmap_color_depth(b) > 8;
    for (int y = 0; y < b->h; ++y)
        for (int x = 0; x < b->w; ++x)
            putpixel(b, x, y, deep ? makecol((x * 3) & 255, (y * 5) & 255, ((x + y) * 7) & 255) : 1 + (x / 3 + y / 5) % 254);
    return b;
}

// Draws one whole frame into the back buffer with the cache on or off, and leaves the cache on
// afterwards. The clip rectangle is reset and the background blitted first, so that both renders
// of a frame start from identical pixels whatever clipping the previous frame left.
std::vector<uint8_t> render_with(BITMAP* background, bool cached) {
    set_sprite_cache(cached);
    set_clip_rect(screen_buffers.back_buffer, 0, 0, screen_buffers.back_buffer->w - 1,
                  screen_buffers.back_buffer->h - 1);
    blit(background, screen_buffers.back_buffer, 0, 0, 0, 0, background->w, background->h);
    take_z_snapshot();
    render_processes();
    set_sprite_cache(true);
    return snapshot();
}

// A palette of distinct colours, so the 8-bit translucency table blends.
void take_a_palette() {
    // Channels are 6-bit values (0..63), and each uses a different multiplier, so the entries
    // differ from one another. The translucency table is rebuilt after the palette is set, because
    // it is computed from that palette.
    uint8_t pal[768];
    for (int i = 0; i < 256; ++i) {
        pal[i * 3] = uint8_t(i & 63);
        pal[i * 3 + 1] = uint8_t((i * 5) & 63);
        pal[i * 3 + 2] = uint8_t((i * 11) & 63);
    }
    set_palette_from_rgb3(pal);
    rebuild_trans_table();
}

// ---------------------------------------------------------------------------
// Pixel for pixel

struct RANDOM_SCENE {
    // Seeded per depth, so a failing frame can be reproduced.
    std::mt19937 rng;
    std::vector<still*> processes;
    // Number of graphics stored, so their ids run from 1 to graphs.
    int graphs = 0;
    // The table handed to a few processes as angle_graphs in change().
    int32_t table[5] = {4, 1, 2, -3, 4};

    explicit RANDOM_SCENE(unsigned seed) : rng(seed) {}

    // Both bounds inclusive. chance(25) is true for 25 of the 100 values 0..99.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(int percent) { return pick(0, 99) < percent; }

    // Graphics of odd and even sizes with transparent holes, some with hot
    // spots (one off the graphic, one switched off by x = 65535).
    void make_graphics() {
        struct SHAPE {
            int w, h;
            std::vector<uint16_t> points;
        } shapes[] = {
            {1, 1, {}},        {2, 2, {0, 0}},  {7, 5, {}},        {8, 8, {3, 6}},  {13, 21, {}},
            {32, 32, {31, 0}}, {40, 17, {}},    {3, 60, {1, 59}},  {64, 48, {}},    {9, 9, {65535, 2}},
            {20, 10, {4, 5}},  {17, 33, {40, 50}},
        };
        for (const SHAPE& s : shapes) {
            BITMAP* b = create_bitmap(s.w, s.h);
            int mask = bitmap_mask_color(b);
            bool deep = bitmap_color_depth(b) > 8;
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x)
                    putpixel(b, x, y,
                             chance(25) ? mask : deep ? makecol(pick(0, 255), pick(0, 255), pick(0, 255)) : pick(1, 255));
            // Points are x, y pairs copied into a malloc'd block, and their count is half the
            // list's length. A shape without points passes null.
            uint16_t* points = nullptr;
            if (!s.points.empty()) {
                points = static_cast<uint16_t*>(std::malloc(s.points.size() * sizeof(uint16_t)));
                std::memcpy(points, s.points.data(), s.points.size() * sizeof(uint16_t));
            }
            // Graphics go into file 0 with ids 1, 2, ... in the order of the shapes.
            store_graphic(resources.files[0], unsigned(++graphs), b, points, int32_t(s.points.size() / 2));
        }
    }

    void define_regions() {
        // Regions 1 up to REGION_COUNT - 1 get random rectangles, some starting off the screen
        // (down to -20) and some running past its edge.
        for (int r = 1; r < REGION_COUNT; ++r)
            define_region(r, pick(-20, video_state.game_width - 10), pick(-20, video_state.game_height - 10),
                          pick(1, video_state.game_width), pick(1, video_state.game_height));
    }

    // Changes one field (or, now and then, all of them). Half the angles and
    // sizes come from small sets, so pictures are reused.
    void change(still* p, int what) {
        static const int angles[] = {0, 1000, 2000, 45000, 90000, -90000, 180000, -180000, 270000, 359999, 30000};
        static const int sizes[] = {10, 33, 50, 100, 150, 200, 400};
        // Case 0 picks the graphic, case 1 the position, 2 the angle, 3 the size, 4 the flags and
        // 5 the region. Any other value sets z, so 0..6 covers every field once.
        switch (what) {
            case 0:
                p->graph = pick(1, graphs);
                p->angle_graphs = chance(5) ? table : nullptr;
                break;
            case 1:
                if (chance(3)) {
                    // Now and then x lands near the 16-bit limits, far off either side of the
                    // screen.
                    p->x = pick(0, 1) ? pick(-32768, -30000) : pick(30000, 32767);
                    p->y = pick(-40, video_state.game_height + 40);
                } else {
                    p->x = pick(-60, video_state.game_width + 60);
                    p->y = pick(-60, video_state.game_height + 60);
                }
                break;
            case 2: p->angle = chance(50) ? angles[pick(0, 10)] : pick(-720000, 720000); break;
            case 3: p->size = chance(40) ? 100 : chance(50) ? sizes[pick(0, 6)] : pick(10, 400); break;
            case 4: p->flags = int8_t(chance(70) ? pick(0, 3) : pick(4, 7)); break;
            // Mostly region 0, sometimes 1..32, and rarely -1 or 50.
            case 5: p->region = int8_t(chance(60) ? 0 : chance(90) ? pick(1, 32) : chance(50) ? -1 : 50); break;
            default: p->z = pick(-100, 100); break;
        }
    }

    void populate(int n) {
        for (int i = 0; i < n; ++i) {
            // Each new process gets all seven fields set at once before it is first drawn.
            still* p = place(1, 0, 0);
            for (int what = 0; what <= 6; ++what) change(p, what);
            processes.push_back(p);
        }
    }

    // Each frame, a process has a 2% chance to change everything; otherwise it has a 10% chance to
    // change one field. Geometry is updated for every process whether or not it changed, so it is
    // current before rendering.
    void step() {
        for (still* p : processes) {
            if (chance(2))
                for (int what = 0; what <= 6; ++what) change(p, what);
            else if (chance(10))
                change(p, pick(0, 6));
            update_draw_geometry(p);
        }
    }
};

TEST(SpriteCache, FramesMatchTheLibrarysOwnTurningPixelForPixel) {
    // Fewer frames under the sanitizers: still thousands in all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int frames = 2000;
#else
    const int frames = 4000;
#endif
    // A fresh runtime for each depth, because the mode, palette and cached pictures all belong to
    // the depth.
    for (int depth : {8, 16, 32}) {
        SCOPED_TRACE(testing::Message() << depth << " bits");
        start_headless_runtime_for_tests();
        set_colour_depth(depth);
        ASSERT_EQ(set_mode(0), 1);  // 320 x 200
        take_a_palette();
        BITMAP* background = make_background();
        RANDOM_SCENE scene(unsigned(depth) * 7919u);
        scene.make_graphics();
        scene.define_regions();
        scene.populate(24);
        for (int frame = 0; frame < frames; ++frame) {
            scene.step();
            std::vector<uint8_t> cached = render_with(background, true);
            std::vector<uint8_t> direct = render_with(background, false);
            ASSERT_TRUE(cached == direct) << "frame " << frame << ": " << first_difference(cached, direct);
        }
        SPRITE_CACHE_STATS s = sprite_cache_stats();
        // The comparison only means something when both ways were taken often.
        EXPECT_GT(s.hits, uint64_t(frames) * 4) << "fills " << s.fills << ", direct " << s.direct;
        EXPECT_GT(s.fills, uint64_t(frames) / 4);
        destroy_bitmap(background);
    }
}

// ---------------------------------------------------------------------------
// Never stale

class SpriteCacheWriters : public ::testing::Test {
public:
    // The directory that holds the collections written by collection().
    std::string dir;
    BITMAP* background = nullptr;
    still* p = nullptr;
    int file = 0;

    // Every writer case calls start(), which restarts the runtime again, so each case begins from
    // an empty cache.
    void SetUp() override {
        start_headless_runtime_for_tests();
        dir = make_temp_dir("sprite-cache");
    }
    void TearDown() override {
        if (background) destroy_bitmap(background);
    }

    // Graphic 1 a 16 x 12 pattern of indices 1..6, graphic 2 a 6 x 6 block of
    // 9 with a hole; `shift` changes graphic 1's pattern.
    std::string collection(const char* name, int shift = 0) {
        // Index 14 is row 2, column 2 of the 6 x 6 block (2 * 6 + 2), so the hole sits inside the
        // block. A shift of 3 changes every pixel of graphic 1, because each value moves by 3
        // modulo 6.
        std::vector<uint8_t> pattern, block(36, 9);
        for (int i = 0; i < 16 * 12; ++i) pattern.push_back(uint8_t(1 + (i + shift) % 6));
        block[14] = 0;
        FPG_BYTES f(1);
        f.record(1, 16, 12, 0, {}, pattern).record(2, 6, 6, 0, {}, block);
        f.save(dir + "/" + name);
        return dir + "/" + name;
    }

    // The old background is destroyed first because make_background sizes a new one to the back
    // buffer of the mode now open. The asserts check that the requested depth and mode width were
    // really obtained.
    void open_mode(int depth, int mode = 8) {
        if (background) destroy_bitmap(background);
        background = nullptr;
        set_colour_depth(depth);
        set_mode(mode);  // 0 when it is already in force
        ASSERT_EQ(get_colour_depth(), depth);
        ASSERT_EQ(screen_buffers.back_buffer->w, video_modes[mode].width);
        background = make_background();
    }

    // A turned and scaled process of graphic 1, drawn until its picture is
    // kept and reused.
    void start(int depth) {
        // The first render makes the picture for angle 30000 at size 150. The second must count
        // exactly one more hit, which proves the picture is kept before any writer touches the
        // graphic.
        start_headless_runtime_for_tests();
        open_mode(depth);
        file = load_fpg(collection("first.fpg").c_str());
        ASSERT_EQ(file, 1);
        p = place(1, 100, 80);
        p->file = file;
        p->angle = 30000;
        p->size = 150;
        update_draw_geometry(p);
        render_with(background, true);
        uint64_t hits = sprite_cache_stats().hits;
        render_with(background, true);
        ASSERT_EQ(sprite_cache_stats().hits, hits + 1);
    }
};

// For each writer: a fresh start, a frame before the write, then cached and direct frames after
// it, which must match. For writers that change the picture, the direct frame must also differ
// from the one before. Otherwise an old picture left in use would go unnoticed.
TEST_F(SpriteCacheWriters, NoWriterLeavesAnOldPictureInUse) {
    struct WRITER {
        const char* name;
        int depth;
        void (*write)(SpriteCacheWriters& t);
        bool changes_the_picture;
    } writers[] = {
        {"a pixel put", 8, [](SpriteCacheWriters&) { graphic_put_pixel(1, 1, 8, 6, 200); }, true},
        {"a block copied", 8, [](SpriteCacheWriters&) { copy_graphic_block(1, 1, 0, 0, 2, 0, 0, 6, 6); }, true},
        {"a graphic pasted", 8, [](SpriteCacheWriters&) { paste_graphic(1, 1, 2, 3, 3); }, true},
        {"a graphic pasted turned", 8,
         [](SpriteCacheWriters&) { paste_graphic_transformed(1, 1, 2, 8, 6, 45000, 100, 0); }, true},
        {"the screen captured", 8, [](SpriteCacheWriters&) { capture_to_graphic(0, 1, 1, 0, 0, 10, 10); }, true},
        {"a colour replaced", 8, [](SpriteCacheWriters&) { replace_colour(1, 1, 3, 200); }, true},
        {"two colours swapped", 8, [](SpriteCacheWriters&) { swap_colours(1, 1, 2, 5); }, true},
        {"colours remapped", 8,
         [](SpriteCacheWriters&) {
             uint8_t table[256];
             // Reverses every index except 0, which stays the same, so holes stay holes.
             for (int i = 0; i < 256; ++i) table[i] = uint8_t(i == 0 ? 0 : 255 - i);
             remap_colours(1, 1, table);
         },
         true},
        {"remapped to the palette", 8,
         [](SpriteCacheWriters&) {
             uint8_t reversed[768];
             // All three channels of entry i take the red of game palette entry 255 - i.
             for (int i = 0; i < 256; ++i)
                 for (int c = 0; c < 3; ++c) reversed[i * 3 + c] = game_palette[255 - i].r;
             remap_to_palette(find_graphic(1, 1)->bitmap, reversed);
         },
         true},
        {"converted to another depth", 16,
         [](SpriteCacheWriters&) {
             // Left at 32 bits in a 16-bit mode: it cannot be drawn at all.
             set_color_depth(32);
             // The graphic is converted while the library's depth is set to 32, then the depth
             // goes back to 16 so that the mode's own drawing is unaffected.
             ASSERT_EQ(convert_bitmap_depth(find_graphic(1, 1)->bitmap), 1);
             set_color_depth(16);
         },
         true},
        {"drawn straight into its bitmap, then told", 8,
         [](SpriteCacheWriters&) {
             // Drawn with the library directly, past the runtime's own writers, so the cache
             // learns of the change only from graphic_changed.
             rectfill(graphic_bitmap(1, 1), 0, 0, 7, 5, 200);
             graphic_changed(1, 1);
         },
         true},
        {"stored over", 8, [](SpriteCacheWriters&) { put_graphic(1, 1, 16, 12, 77); }, true},
        {"the collection unloaded", 8, [](SpriteCacheWriters& t) { unload_fpg(t.file); }, true},
        {"another collection loaded into its id", 8,
         [](SpriteCacheWriters& t) {
             unload_fpg(t.file);
             // The new collection takes the freed id, and its graphic 1 has the shifted pattern.
             ASSERT_EQ(load_fpg(t.collection("second.fpg", 3).c_str()), t.file);
         },
         true},
        {"a mode change", 8,
         [](SpriteCacheWriters& t) {
             // Mode 0 at the same depth. open_mode also rebuilds the background for the new size.
             t.open_mode(8, 0);
             EXPECT_EQ(sprite_cache_stats().pictures, 0u) << "a mode change frees every picture";
         },
         false},
    };
    for (const WRITER& w : writers) {
        SCOPED_TRACE(w.name);
        start(w.depth);
        // A failed ASSERT inside a helper or a writer returns only from that function, so the loop
        // checks for it and stops here.
        if (HasFatalFailure()) return;
        std::vector<uint8_t> before = render_with(background, true);
        w.write(*this);
        if (HasFatalFailure()) return;
        std::vector<uint8_t> cached = render_with(background, true);
        std::vector<uint8_t> direct = render_with(background, false);
        EXPECT_TRUE(cached == direct) << first_difference(cached, direct);
        if (w.changes_the_picture) {
            EXPECT_FALSE(before == direct) << "the writer changed nothing visible";
        }
    }
}

// ---------------------------------------------------------------------------
// Pictures that are not reused, and the memory limit

TEST(SpriteCache, PicturesNeverReusedStopBeingMadeUntilTheyAreAgain) {
    // 200 processes of one 24 x 24 graphic.
    start_headless_runtime_for_tests();
    put_graphic(1, 1, 24, 24, 5);
    std::vector<still*> ps;
    for (int i = 0; i < 200; ++i) ps.push_back(place(1, 20 + i * 3, 100));
    std::mt19937 rng(5);
    auto frame = [&](bool churn) {
        for (size_t i = 0; i < ps.size(); ++i) {
            // While churning, each frame gets new random angles and sizes, so no picture is ever
            // reused. Steady frames give eight fixed angles (10000, 55000, ...) at size 120, so
            // pictures repeat every frame.
            ps[i]->angle = churn ? int(rng() % 360000) : int(i % 8) * 45000 + 10000;
            ps[i]->size = churn ? 50 + int(rng() % 150) : 120;
            update_draw_geometry(ps[i]);
        }
        take_z_snapshot();
        render_processes();
    };

    for (int f = 0; f < 3; ++f) frame(true);
    SPRITE_CACHE_STATS resting = sprite_cache_stats();
    EXPECT_FALSE(resting.filling);
    EXPECT_EQ(resting.rests, 1u);
    EXPECT_LE(resting.fills, 200u + 2 * 64u) << "the second frame of new pictures stops early";
    for (int f = 0; f < 10; ++f) frame(true);
    EXPECT_EQ(sprite_cache_stats().fills, resting.fills) << "no new pictures while resting";

    // Resting, unturned sprites at natural size go to the plain sprite calls,
    // mirrored every way: the same pixels as the turning call.
    BITMAP* background = make_background();
    for (size_t i = 0; i < ps.size(); ++i) {
        // Angle 0 or 180000 at size 100, with flags 0..3 spread over the processes, which covers
        // every mirroring.
        ps[i]->angle = i % 2 ? 180000 : 0;
        ps[i]->size = 100;
        ps[i]->flags = int8_t(i % 4);
        update_draw_geometry(ps[i]);
    }
    // A graphic filled with one value looks the same under every mirror. Two changed pixels make a
    // wrong flip show as a difference.
    graphic_put_pixel(1, 1, 2, 3, 0);
    graphic_put_pixel(1, 1, 20, 1, 9);
    uint64_t plain = sprite_cache_stats().plain;
    std::vector<uint8_t> cached = render_with(background, true);
    EXPECT_TRUE(cached == render_with(background, false)) << first_difference(cached, render_with(background, false));
    // Exactly one plain draw per process.
    EXPECT_EQ(sprite_cache_stats().plain - plain, 200u);
    destroy_bitmap(background);
    for (still* p : ps) p->flags = 0;

    // Steady again: after its rest the cache makes pictures and reuses them.
    for (int f = 0; f < 40; ++f) frame(false);
    SPRITE_CACHE_STATS before = sprite_cache_stats();
    EXPECT_TRUE(before.filling);
    frame(false);
    EXPECT_EQ(sprite_cache_stats().hits - before.hits, 200u);
}

TEST(SpriteCache, TheMemoryLimitHoldsAndZeroFreesEverything) {
    start_headless_runtime_for_tests();
    BITMAP* background = make_background();
    put_graphic(1, 1, 30, 30, 5);
    // One odd pixel makes the turned pictures differ by angle, so a wrong picture would show.
    putpixel(find_graphic(1, 1)->bitmap, 3, 3, 9);
    // 16 << 10 is 16384 bytes.
    const size_t limit = 16 << 10;
    set_sprite_cache_limit(limit);
    std::vector<still*> ps;
    // A grid of 8 columns by 5 rows, 70 pixels apart across and 80 down.
    for (int i = 0; i < 40; ++i) ps.push_back(place(1, 30 + (i % 8) * 70, 40 + (i / 8) * 80));
    size_t most = 0;
    for (int f = 0; f < 30; ++f) {
        for (size_t i = 0; i < ps.size(); ++i) {
            // Each frame uses 40 possible angles in steps of 9000, with sizes 100, 120 or 140. For
            // example, process 1 in frame 2 gets (7 + 6) % 40 = 13, which is 117000. The angles
            // change from frame to frame, so new pictures keep pressing against the limit.
            ps[i]->angle = int((i * 7 + size_t(f) * 3) % 40) * 9000;
            ps[i]->size = 100 + int(i % 3) * 20;
            update_draw_geometry(ps[i]);
        }
        std::vector<uint8_t> cached = render_with(background, true);
        most = std::max(most, sprite_cache_stats().bytes);
        ASSERT_TRUE(cached == render_with(background, false)) << "frame " << f;
    }
    EXPECT_LE(most, limit);
    EXPECT_GT(most, limit / 2) << "the cache was used up to its limit";
    // A limit of 0 frees everything at once. After that, a render neither keeps pictures nor
    // scores hits.
    set_sprite_cache_limit(0);
    EXPECT_EQ(sprite_cache_stats().bytes, 0u);
    EXPECT_EQ(sprite_cache_stats().pictures, 0u);
    uint64_t hits = sprite_cache_stats().hits;
    render_with(background, true);
    EXPECT_EQ(sprite_cache_stats().hits, hits);
    EXPECT_EQ(sprite_cache_stats().pictures, 0u);
    destroy_bitmap(background);
}

}  // namespace
