// The render pass read back pixel by pixel from the back buffer: placement,
// hot spots, sizes, mirrors, translucency, regions, depth order with the
// text and pointer layers, angle tables; and the drawing geometry numbers.
#include <gtest/gtest.h>

#include "graphics_fixture.h"

namespace {

// Each process given `log` appends its `tag` here when drawn, and the text hook appends 'T', so
// the string spells out the draw order. SetUp and every case clear it.
std::string layer_log;

// Installed as `text_pass_hook`, it stands in for the text layer. It notes its turn in the log and
// sets the `pending` it is handed to 0.
void logging_text_pass(uint8_t& pending) {
    layer_log += 'T';
    pending = 0;
}

class Render : public ::testing::Test {
protected:
    void SetUp() override {
        start_headless_runtime_for_tests();
        layer_log.clear();
    }
    // The z snapshot is taken before the pass runs. The clip rectangle is reset afterwards because
    // a region may leave a smaller one, and the next clear_to_color would then miss pixels outside
    // it.
    void render(int background = 0) {
        clear_to_color(screen_buffers.back_buffer, background);
        take_z_snapshot();
        render_processes();
        set_clip_rect(screen_buffers.back_buffer, 0, 0, screen_buffers.back_buffer->w - 1,
                      screen_buffers.back_buffer->h - 1);
    }
    // Every pixel of [x0, x1] x [y0, y1] has the colour; the ring of two
    // pixels around it has `outside`.
    void expect_rect(int colour, int x0, int y0, int x1, int y1, int outside = 0) {
        // The loop scans a two-pixel margin beyond the rectangle. ASSERT_EQ returns from this
        // helper at the first wrong pixel, so one misplaced graphic reports once instead of once
        // per pixel.
        for (int y = y0 - 2; y <= y1 + 2; ++y)
            for (int x = x0 - 2; x <= x1 + 2; ++x) {
                bool in = x >= x0 && x <= x1 && y >= y0 && y <= y1;
                ASSERT_EQ(getpixel(screen_buffers.back_buffer, x, y), in ? colour : outside) << "at " << x << "," << y;
            }
    }
};

TEST_F(Render, PlacementBySizeAndHotSpot) {
    put_graphic(1, 1, 4, 4, 7);
    put_graphic(1, 2, 4, 4, 7, {0, 0});
    put_graphic(1, 3, 5, 3, 7);
    put_graphic(1, 4, 20, 10, 7, {4, 5});
    // Each case draws a process at (100, 50); without a hot spot the graphic is centred. The 4x4
    // graphic starts at 100-2 = 98, ending at 101. The 5x3 graphic starts at 100-5/2 = 98 and
    // 50-3/2 = 49. Hot spot (4, 5) on 20x10 gives 96..115 by 45..54. Size 200 doubles 4x4 to 8x8,
    // covering 96..103.
    struct CASE {
        const char* name;
        int graph, size;
        int x0, y0, x1, y1;  // drawn rectangle for a process at (100, 50)
    } cases[] = {
        {"centred", 1, 100, 98, 48, 101, 51},
        {"hot spot at the corner", 2, 100, 100, 50, 103, 53},
        {"odd sizes", 3, 100, 98, 49, 102, 51},
        {"size 200", 1, 200, 96, 46, 103, 53},
        {"size 50", 1, 50, 99, 49, 100, 50},
        {"hot spot inside", 4, 100, 96, 45, 115, 54},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        destroy_all_processes();
        still* p = place(c.graph, 100, 50);
        p->size = c.size;
        // Each case changes the size after place, so the geometry is recomputed before the render.
        update_draw_geometry(p);
        render();
        expect_rect(7, c.x0, c.y0, c.x1, c.y1);
    }
}

TEST_F(Render, FlagsMirrorOrHideTheGraphic) {
    BITMAP* g = put_graphic(1, 1, 4, 2, 1);
    putpixel(g, 0, 0, 9);  // the marker in the top-left corner
    // The 4x2 graphic at (100, 50) spans 98..101 by 49..50. Flag 1 moves the top-left marker to
    // the right column, flag 2 to the bottom row, and 3 does both. Flags 8, -1 and 100 leave the
    // area empty.
    struct CASE {
        int flags;
        int marker_x, marker_y;  // -1: nothing drawn at all
    } cases[] = {
        {0, 98, 49}, {1, 101, 49}, {2, 98, 50}, {3, 101, 50}, {8, -1, -1}, {-1, -1, -1}, {100, -1, -1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags);
        destroy_all_processes();
        still* p = place(1, 100, 50);
        // The narrowing cast makes -1 an all-bits value.
        p->flags = int8_t(c.flags);
        render();
        for (int y = 49; y <= 50; ++y)
            for (int x = 98; x <= 101; ++x) {
                int expected = c.marker_x < 0 ? 0 : (x == c.marker_x && y == c.marker_y ? 9 : 1);
                EXPECT_EQ(getpixel(screen_buffers.back_buffer, x, y), expected) << x << "," << y;
            }
    }
}

// Whatever the angle and mirror, the pass draws exactly what the library's
// rotate call with the documented angle draws.
TEST_F(Render, AnglesAndMirrorsGoToTheLibraryInTurnsOf256) {
    // Row 0 gets a distinct colour in each column, so any error in turn direction or mirroring
    // changes the compared pixels.
    BITMAP* g = put_graphic(1, 1, 7, 3, 1);
    for (int x = 0; x < 7; ++x) putpixel(g, x, 0, 10 + x);
    // The expected library angle is the angle, taken as thousandths of a degree, scaled to 256 per
    // turn, truncated, then negated. So 2000 gives 1.42, which becomes -1, and 359999 becomes
    // -255. A horizontal mirror is a vertical flip plus a half turn: 45000 with flag 1 gives
    // -32-128 = -160.
    struct CASE {
        int angle, flags;
        bool v_flip;
        int library_angle;
    } cases[] = {
        {90000, 0, false, -64}, {1000, 0, false, 0},   {2000, 0, false, -1},   {-90000, 1, true, -64},
        {0, 2, true, 0},        {0, 3, false, -128},   {45000, 1, true, -160}, {-45000, 0, false, 32},
        {359999, 0, false, -255},
    };
    // This bitmap is the library's own drawing of the same graphic, cleared again for each case.
    BITMAP* expected = create_bitmap(screen_buffers.back_buffer->w, screen_buffers.back_buffer->h);
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << "angle " << c.angle << " flags " << c.flags);
        destroy_all_processes();
        still* p = place(1, 200, 100);
        p->angle = c.angle;
        p->flags = int8_t(c.flags);
        update_draw_geometry(p);
        render();
        clear_bitmap(expected);
        // (197, 99) is the top-left of the 7x3 graphic centred at (200, 100).
        if (c.v_flip)
            rotate_scaled_sprite_v_flip(expected, g, 197, 99, itofix(c.library_angle), itofix(1));
        else
            rotate_scaled_sprite(expected, g, 197, 99, itofix(c.library_angle), itofix(1));
        int differing = 0;
        // Only a 40x40 window around the process is compared, which is large enough for any turn
        // of the graphic.
        for (int y = 80; y < 120; ++y)
            for (int x = 180; x < 220; ++x)
                differing += getpixel(screen_buffers.back_buffer, x, y) != getpixel(expected, x, y);
        EXPECT_EQ(differing, 0);
    }
    destroy_bitmap(expected);
}

TEST_F(Render, RegionsClipTheProcess) {
    put_graphic(1, 1, 40, 40, 7);
    // The 40x40 graphic at (100, 50) spans 80..119 by 30..69. Only the defined region 1 cuts it
    // down.
    define_region(1, 100, 50, 10, 10);  // the corners are inclusive: 11 x 11 pixels
    struct CASE {
        const char* name;
        int region;
        int x0, y0, x1, y1;
    } cases[] = {
        {"defined region", 1, 100, 50, 110, 60},
        {"never defined: the largest mode", 7, 80, 30, 119, 69},
        {"out of range: the whole buffer", 40, 80, 30, 119, 69},
        {"region 0: the whole game", 0, 80, 30, 119, 69},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        destroy_all_processes();
        still* p = place(1, 100, 50);
        // The cast keeps the out-of-range 40 as a value the field holds.
        p->region = int8_t(c.region);
        render();
        expect_rect(7, c.x0, c.y0, c.x1, c.y1);
    }
}

TEST_F(Render, TranslucentProcessesBlendThroughTheTableAndKeepTheirRegion) {
    uint8_t pal[768] = {};
    // Red takes six-bit steps (i & 63) with no green or blue, so entries 60 and 20 differ.
    for (int i = 0; i < 256; ++i) pal[i * 3] = uint8_t(i & 63);  // a ramp of reds
    ASSERT_EQ(set_palette_from_rgb3(pal), 1);
    // The table is rebuilt after the palette is set. Asserting the blend differs from both inputs
    // means neither an opaque draw nor no draw can pass.
    rebuild_trans_table();
    ASSERT_NE(color_map, nullptr);
    int blended = color_map->data[60][20];
    ASSERT_NE(blended, 60);
    ASSERT_NE(blended, 20);

    put_graphic(1, 1, 4, 4, 60);
    still* p = place(1, 100, 50);
    p->flags = 4;
    update_draw_geometry(p);
    render(20);
    expect_rect(blended, 98, 48, 101, 51, 20);

    // The region starts at x 100, so columns 98 and 99 of the graphic keep the background colour
    // 20.
    define_region(3, 100, 0, 50, 480);
    p->region = 3;
    render(20);
    expect_rect(blended, 100, 48, 101, 51, 20);
    EXPECT_EQ(getpixel(screen_buffers.back_buffer, 99, 50), 20);
}

TEST_F(Render, TranslucencyInDeeperModesUsesTheBlender) {
    for (int depth : {15, 16, 24, 32}) {
        SCOPED_TRACE(testing::Message() << depth << " bits");
        destroy_all_processes();
        // Graphics state is reset before each depth, so set_colour_depth and set_mode start from
        // scratch.
        reset_graphics_state();
        set_colour_depth(depth);
        ASSERT_EQ(set_mode(8), 1);
        int red = makecol(255, 0, 0), blue = makecol(0, 0, 255);
        put_graphic(1, 1, 4, 4, red);
        still* p = place(1, 100, 50);
        // Flag 4 makes the draw translucent. With the mirror bit (1) added, the blend still
        // happens.
        p->flags = 5;
        update_draw_geometry(p);
        render(blue);
        int c = getpixel(screen_buffers.back_buffer, 100, 50);
        EXPECT_GT(getr(c), 0);
        EXPECT_LT(getr(c), 255);
        EXPECT_GT(getb(c), 0);
        // Column 103 lies past the 4x4 graphic (98..101), so it keeps the plain blue background.
        EXPECT_EQ(getpixel(screen_buffers.back_buffer, 103, 50), blue);
    }
}

TEST_F(Render, LayersTakeTheirPlaceInDepthOrder) {
    put_graphic(1, 1, 8, 8, 1);
    put_graphic(1, 2, 2, 2, 2, {0, 0});
    put_graphic(1, 3, 4, 4, 3);
    text_pass_hook = logging_text_pass;
    // Processes draw from larger z to smaller. The text layer comes at z -256, ahead of a process
    // at that same depth. Tags follow the order of `depths`, starting at 'a'.
    struct CASE {
        const char* name;
        std::vector<int> depths;
        const char* order;
    } cases[] = {
        {"text between", {0, -600}, "aTb"},
        {"text before a process at its own depth", {-256}, "Ta"},
        {"text after everything nearer", {0, 10}, "baT"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        destroy_all_processes();
        layer_log.clear();
        char tag = 'a';
        for (int z : c.depths) {
            still* p = place(1, 300, 300, z);
            p->log = &layer_log;
            p->tag = tag++;
        }
        render();
        EXPECT_EQ(layer_log, c.order);
    }

    // The pointer (z -512) goes between a process at z 0 and one at z -600.
    destroy_all_processes();
    // The z 0 graphic is 8x8 and covers 200..207. The z -600 graphic is 2x2 with its corner hot
    // spot at (200, 200).
    place(1, 204, 204, 0);
    place(2, 200, 200, -600);
    mouse.graph = 3;
    mouse.x = 200;
    mouse.y = 200;
    render();
    // Pixel (200, 200) shows the z -600 graphic over the pointer. Pixel (203, 203) shows the 4x4
    // pointer, drawn right and down from the mouse position, over the z 0 graphic.
    EXPECT_EQ(getpixel(screen_buffers.back_buffer, 200, 200), 2);
    EXPECT_EQ(getpixel(screen_buffers.back_buffer, 203, 203), 3);
    EXPECT_EQ(getpixel(screen_buffers.back_buffer, 206, 206), 1);
    // The pointer graphic is cleared so it stays out of the scene after this test.
    mouse.graph = 0;
}

// All three processes would log and draw. The sleeping one, the one left at 50 percent of a frame,
// and the one never started all stay out, so the log shows only the text layer.
TEST_F(Render, ProcessesNotHeldAtAFramePointStillPlaceTheLayers) {
    put_graphic(1, 1, 4, 4, 1);
    text_pass_hook = logging_text_pass;
    still* sleeping = place(1, 100, 100, 0);
    sleeping->status = STATUS_SLEEPING;
    still* waiting = place(1, 100, 100, -300);
    waiting->frame_percent = 50;
    still* fresh = place(1, 200, 100, -400);
    run_flags(fresh) &= uint8_t(~STARTED);
    for (still* p : {sleeping, waiting, fresh}) p->log = &layer_log;
    render();
    EXPECT_EQ(layer_log, "T");
    EXPECT_EQ(getpixel(screen_buffers.back_buffer, 100, 100), 0);
    EXPECT_EQ(getpixel(screen_buffers.back_buffer, 200, 100), 0);
}

TEST_F(Render, AngleTablesChooseTheGraphicBySector) {
    // Each graphic 10..13 is filled with its own code as the colour, so the pixel read back names
    // the graphic chosen.
    for (int code = 10; code <= 13; ++code) put_graphic(1, code, 4, 2, code);
    putpixel(graphic_bitmap(1, 13), 0, 0, 99);  // shows the mirror
    // The first entry is the number of sectors, and graphic codes follow. The -13 entry is drawn
    // as graphic 13 mirrored, as the final check shows.
    static const int32_t four[] = {4, 10, 11, 12, -13};
    static const int32_t seven[] = {7, 10, 11, 11, 11, 11, 11, 11};
    static const int32_t none[] = {0};
    struct CASE {
        const char* name;
        const int32_t* table;
        int angle;
        int colour_at_right;   // pixel (101, 50) of a 4 x 2 graphic at (100, 50)
        int colour_at_left;    // pixel (98, 49)
    } cases[] = {
        {"angle 0: sector 0", four, 0, 10, 10},
        {"a quarter turn: the mirrored last sector", four, 90000, 13, 13},
        {"the sliver past the last sector wraps to sector 0", seven, -334284, 10, 10},
        {"no sectors: nothing", none, 0, 0, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        destroy_all_processes();
        // Graph 0 is used, so only the angle table can supply a graphic.
        still* p = place(0, 100, 50);
        p->angle_graphs = c.table;
        p->angle = c.angle;
        update_draw_geometry(p);
        render();
        EXPECT_EQ(getpixel(screen_buffers.back_buffer, 101, 50), c.colour_at_right);
        EXPECT_EQ(getpixel(screen_buffers.back_buffer, 98, 49), c.colour_at_left);
    }
    // The mirrored graphic has its marker on the right.
    EXPECT_EQ(getpixel(screen_buffers.back_buffer, 101, 49), 0);
    destroy_all_processes();
    still* p = place(0, 100, 50);
    p->angle_graphs = four;
    p->angle = 90000;
    render();
    // The marker sits at (0, 0) of graphic 13, yet it shows in the right column, so the graphic
    // was mirrored.
    EXPECT_EQ(getpixel(screen_buffers.back_buffer, 101, 49), 99);
}

TEST_F(Render, GeometryOfHotSpotSizeAndRotation) {
    put_graphic(1, 1, 20, 10, 7, {4, 5});
    put_graphic(1, 2, 20, 10, 7);
    // A hot spot x of 65535 counts as unset, and the graphic is centred as for graph 2.
    put_graphic(1, 3, 20, 10, 7, {65535, 5});
    struct CASE {
        const char* name;
        int graph, angle, size, flags;
        int offset_x, offset_y;
        // The offset is the hot spot's distance from the centre: 10-4 = 6. A mirror negates it,
        // giving -6, with left 100-16 = 84. A quarter turn moves it to (0, -6). The right and
        // bottom edges are one past the last pixel: 96+20 = 116. The radius is 5 at full size and
        // 2 at half size.
        int left, top, right, bottom, radius;  // for a process at (100, 100)
    } cases[] = {
        {"hot spot", 1, 0, 100, 0, 6, 0, 96, 95, 116, 105, 5},
        {"hot spot mirrored", 1, 0, 100, 1, -6, 0, 84, 95, 104, 105, 5},
        {"unset hot spot", 3, 0, 100, 0, 0, 0, 90, 95, 110, 105, 5},
        {"centred", 2, 0, 100, 0, 0, 0, 90, 95, 110, 105, 5},
        {"half size", 2, 0, 50, 0, 0, 0, 95, 97, 105, 102, 2},
        {"a quarter turn", 2, 90000, 100, 0, 0, 0, 95, 90, 105, 110, 5},
        {"hot spot turned", 1, 90000, 100, 0, 0, -6, 95, 84, 105, 104, 5},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        destroy_all_processes();
        still* p = place(c.graph, 100, 100);
        p->angle = c.angle;
        p->size = c.size;
        p->flags = int8_t(c.flags);
        update_draw_geometry(p);
        EXPECT_EQ(p->draw_offset_x, c.offset_x);
        EXPECT_EQ(p->draw_offset_y, c.offset_y);
        EXPECT_EQ((std::vector<int>{p->box_left, p->box_top, p->box_right, p->box_bottom}),
                  (std::vector<int>{c.left, c.top, c.right, c.bottom}));
        EXPECT_EQ(p->radius, c.radius);
    }
}

TEST_F(Render, APureMoveOnlyTranslatesTheBox) {
    put_graphic(1, 1, 20, 10, 7);
    still* p = place(1, 100, 100);
    // The geometry is marked as drawn, so the move below is a pure translation: the 90..110 by
    // 95..105 box shifts by (+5, -2).
    on_resume(p);  // the process as it was drawn
    CPOINT corner = p->corners[0];
    p->x += 5;
    p->y -= 2;
    update_draw_geometry(p);
    EXPECT_EQ((std::vector<int>{p->box_left, p->box_top, p->box_right, p->box_bottom}),
              (std::vector<int>{95, 93, 115, 103}));
    EXPECT_EQ(p->corners[0].x, corner.x) << "corners are not recomputed by a pure move";

    // A missing graphic keeps the geometry as it was.
    on_resume(p);
    // Graph 55 was never put, so the geometry is left as it stood after the move.
    p->graph = 55;
    update_draw_geometry(p);
    EXPECT_EQ(p->box_left, 95);
}

}  // namespace
