// Outside input and odd values the runtime must survive: graphics of another
// depth than the target, angles and ranges at the ends of the int range,
// sound files whose chunks lie about their lengths, and content files that
// are not regular files at all.
#include <allegro.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "graphics_fixture.h"

// Under the sanitizers every allocation of the process, the library's
// included, can be watched; elsewhere the hook is missing and only results
// are checked.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace {

std::atomic<size_t> largest_allocation{0};
std::atomic<bool> watching{false};

void note_allocation(const volatile void*, size_t size) {
    if (!watching.load(std::memory_order_relaxed)) return;
    size_t seen = largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
    }
}
void note_free(const volatile void*) {}

bool allocations_watched() {
    static bool installed =
        __sanitizer_install_malloc_and_free_hooks && __sanitizer_install_malloc_and_free_hooks(note_allocation, note_free);
    return installed;
}

class Mends : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        start_headless_runtime_for_tests();
        dir = make_temp_dir("mends");
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Counts the pixels of b that are not `colour`.
    static int pixels_not(BITMAP* b, int colour) {
        int n = 0;
        for (int y = 0; y < b->h; ++y)
            for (int x = 0; x < b->w; ++x) n += getpixel(b, x, y) != colour;
        return n;
    }
};

// ---------------------------------------------------------------------------
// Graphics of another depth than the target: after a mode change to another
// depth, the pointer and font glyphs loaded before it are not handed to the
// library, which would read them with the wrong pixel size.

TEST_F(Mends, APointerOrGlyphDeeperThanTheTargetIsNotDrawn) {
    BITMAP* deep = create_bitmap_ex(16, 4, 4);
    clear_to_color(deep, 0x1234);
    store_graphic(resources.files[0], 5, deep, nullptr, 0);
    put_graphic(1, 6, 4, 4, 9);  // the mode's own depth

    BITMAP* target = create_bitmap_ex(8, 32, 16);
    clear_to_color(target, 0);
    mouse = CMOUSE{};
    mouse.x = 2;
    mouse.y = 2;
    mouse.graph = 5;
    draw_mouse_pointer(mouse, target);
    EXPECT_EQ(pixels_not(target, 0), 0) << "a 16-bit pointer on an 8-bit target";
    mouse.graph = 6;
    draw_mouse_pointer(mouse, target);
    EXPECT_EQ(pixels_not(target, 0), 16) << "a pointer of the target's depth is drawn";

    // Glyph 'A' of another depth keeps its place, so 'B' lands after it.
    CFONT& font = resources.fonts[0];
    font.glyphs['A'] = create_bitmap_ex(16, 4, 4);
    clear_to_color(font.glyphs['A'], 0x1234);
    font.glyphs['B'] = create_bitmap_ex(8, 4, 4);
    clear_to_color(font.glyphs['B'], 7);
    font.loaded = 1;
    resources.font_count = 1;
    clear_to_color(target, 0);
    draw_text(target, 1, 0, 0, 0, 0, -1, "AB", 1);
    for (int x = 0; x < 8; ++x) {
        SCOPED_TRACE(x);
        EXPECT_EQ(getpixel(target, x, 1), x < 4 ? 0 : 7);
    }
    destroy_bitmap(target);

    // An 8-bit font loaded before a switch to a deeper mode: the library
    // draws 8-bit glyphs onto any depth, through the palette.
    RGB red{63, 0, 0, 0};
    set_color(7, &red);
    for (int deeper : {16, 32}) {
        SCOPED_TRACE(deeper);
        target = create_bitmap_ex(deeper, 32, 16);
        clear_to_color(target, 0);
        draw_text(target, 1, 0, 0, 0, 0, -1, "BA", 1);
        EXPECT_EQ(pixels_not(target, 0), deeper == 16 ? 32 : 16) << "B drawn; A only onto its own depth";
        EXPECT_NE(getpixel(target, 1, 1), 0);
        destroy_bitmap(target);
    }
    mouse = CMOUSE{};
}

// ---------------------------------------------------------------------------
// Arithmetic at the ends of the int range

// The library angle is ((a + k) x 32 / 45) 256ths of a turn with a = -angle /
// 1000 and k 180 for flags 1 and 3; the library only uses it modulo a turn.
TEST_F(Mends, PointerAnglesAtTheEndsOfTheIntRangeWrap) {
    // An L, so that every quarter turn and mirror looks different.
    BITMAP* l = create_bitmap(8, 8);
    clear_to_color(l, 0);
    rectfill(l, 0, 0, 1, 7, 3);
    rectfill(l, 0, 6, 7, 7, 4);
    store_graphic(resources.files[0], 7, l, nullptr, 0);
    struct CASE {
        int32_t angle, flags;
        int turn_256ths;  // modulo a turn
        bool flip;
    } cases[] = {
        {INT_MIN, 0, 59, false},
        {INT_MIN, 3, 187, false},
        {INT_MAX, 0, 197, false},
        {INT_MAX, 1, 69, true},
        {90000, 0, 192, false},
    };
    BITMAP* got = create_bitmap(32, 32);
    BITMAP* want = create_bitmap(32, 32);
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << "angle " << c.angle << " flags " << c.flags);
        mouse = CMOUSE{};
        mouse.x = mouse.y = 12;
        mouse.graph = 7;
        mouse.angle = c.angle;
        mouse.flags = c.flags;
        clear_to_color(got, 0);
        draw_mouse_pointer(mouse, got);
        clear_to_color(want, 0);
        if (c.flip)
            rotate_scaled_sprite_v_flip(want, l, 12, 12, itofix(c.turn_256ths), itofix(1));
        else
            rotate_scaled_sprite(want, l, 12, 12, itofix(c.turn_256ths), itofix(1));
        EXPECT_GT(pixels_not(want, 0), 0);
        int differ = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) differ += getpixel(got, x, y) != getpixel(want, x, y);
        EXPECT_EQ(differ, 0);
    }
    destroy_bitmap(got);
    destroy_bitmap(want);
    mouse = CMOUSE{};
}

// result = min + truncate(r x (max - min + 1) / 32768), r the next 15 bits.
TEST_F(Mends, RandRangeOverTheWholeIntRange) {
    struct CASE {
        int min, max;
    } cases[] = {{INT_MIN, INT_MAX}, {-2000000000, 2000000000}, {0, INT_MAX}, {INT_MIN, 0}, {0, 100}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << "rand_range(" << c.min << ", " << c.max << ")");
        for (int seed = 1; seed <= 50; ++seed) {
            seed_random(seed);
            int64_t r = random_bits();
            int64_t want = c.min + int64_t(double(r) * (double(c.max) - c.min + 1) / 32768.0);
            seed_random(seed);
            ASSERT_EQ(rand_range(c.min, c.max), want) << "r = " << r;
        }
    }
    seed_random(3);
    for (int i = 0; i < 1000; ++i) {
        int v = rand_range(INT_MIN, INT_MAX);
        ASSERT_LE(v, INT_MAX - 131071) << "r is at most 32767 of 32768 steps of 131072";
    }
}

TEST_F(Mends, ApproxDistanceOfFarApartPoints) {
    struct CASE {
        int x1, y1, x2, y2, want;
    } cases[] = {
        // dx + dy overflows an int, the result does not: 2600000000 - 650000000
        // - 325000000 + 162500000 + 81250000.
        {0, 0, 1300000000, 1300000000, 1868750000},
        {-1300000000, 0, 0, 1300000000, 1868750000},
        {INT_MIN, 0, INT_MAX, 0, INT_MAX},  // past the int range
        {INT_MIN, INT_MIN, INT_MAX, INT_MAX, INT_MAX},
        {0, 0, 3, 4, 6},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << "approx_distance(" << c.x1 << ", " << c.y1 << ", " << c.x2 << ", " << c.y2
                                        << ")");
        EXPECT_EQ(approx_distance(c.x1, c.y1, c.x2, c.y2), c.want);
    }
}

// ---------------------------------------------------------------------------
// Sound files whose chunks claim more than the file holds

struct SOUND_BYTES {
    std::vector<uint8_t> b;
    SOUND_BYTES& text(const char* t, size_t n) {
        b.insert(b.end(), t, t + n);
        return *this;
    }
    SOUND_BYTES& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    SOUND_BYTES& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
    SOUND_BYTES& u24(uint32_t v) { return u16(uint16_t(v)).u8(uint8_t(v >> 16)); }
    SOUND_BYTES& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
    SOUND_BYTES& fill(size_t n, uint8_t v) {
        b.insert(b.end(), n, v);
        return *this;
    }
};

// RIFF header (its length: the rest of the file unless told), a 16-byte
// mono 8-bit format chunk of `fmt_length`, a data chunk claiming
// `data_claim` and holding `data_held` bytes.
std::vector<uint8_t> wav(uint32_t data_claim, uint32_t data_held, uint32_t fmt_length = 16, int64_t riff = -1) {
    SOUND_BYTES s;
    s.text("RIFF", 4).u32(0).text("WAVE", 4);
    s.text("fmt ", 4).u32(fmt_length).u16(1).u16(1).u32(11025).u32(11025).u16(1).u16(8);
    s.text("data", 4).u32(data_claim).fill(data_held, 0x90);
    uint32_t length = riff >= 0 ? uint32_t(riff) : uint32_t(s.b.size() - 8);
    for (int i = 0; i < 4; ++i) s.b[4 + i] = uint8_t(length >> (8 * i));
    return s.b;
}

// A VOC file: the 26-byte header, one sound block of the type given (1:
// 8-bit with a rate byte and a packing byte; 9: with a 12-byte format)
// claiming `claim` bytes and holding `held` bytes of sound, then a terminator.
std::vector<uint8_t> voc(int type, uint32_t claim, uint32_t held) {
    SOUND_BYTES s;
    s.text("Creative Voice File\x1a", 20).u16(26).u16(0x010A).u16(0x1129);
    s.u8(uint8_t(type)).u24(claim);
    if (type == 1) s.u8(156).u8(0);
    if (type == 9) s.u32(11025).u8(8).u8(1).u16(0).u32(0);
    s.fill(held, 0x90).u8(0);
    return s.b;
}

TEST_F(Mends, SoundFilesAreCheckedBeforeTheLibraryReadsThem) {
    struct CASE {
        const char* what;
        const char* name;
        std::vector<uint8_t> bytes;
        unsigned samples;  // 0: refused
    } cases[] = {
        {"an honest WAV", "a.wav", wav(400, 400), 400},
        {"an honest WAV, upper-case extension", "a.WAV", wav(400, 400), 400},
        {"data claims 100 MB", "a.wav", wav(100000000, 400), 0},
        {"data claims one byte more than held", "a.wav", wav(401, 400), 0},
        {"data length -16", "a.wav", wav(0xFFFFFFF0u, 400), 0},
        {"RIFF claims more than the file (the library ignores it)", "a.wav", wav(400, 400, 16, 100000), 400},
        {"an odd data chunk, its pad byte, then a LIST chunk, as sound editors write", "a.wav",
         [] {
             auto b = wav(401, 401);
             b.insert(b.end(), {0, 'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'});
             return b;
         }(),
         401},
        {"format chunk shorter than its fields", "a.wav", wav(400, 400, 4), 0},
        {"a data header cut short", "a.wav",
         [] {
             auto b = wav(400, 400);
             b.insert(b.end(), {'d', 'a', 't', 'a', 0xFF});
             return b;
         }(),
         0},
        {"an honest VOC", "a.voc", voc(1, 2 + 300, 300), 300},
        {"an honest VOC with a format block", "a.voc", voc(9, 12 + 300, 300), 300},
        {"VOC block claims 16 MB", "a.voc", voc(1, 0xFFFFFF, 300), 0},
        {"VOC sound block too short for its rate", "a.voc", voc(1, 0, 0), 0},
        {"VOC format block too short for its format", "a.voc", voc(9, 5, 0), 0},
        {"not a sound file name", "a.snd", wav(400, 400), 0},
    };
    bool watched = allocations_watched();
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = path(c.name);
        write_file(p, c.bytes);
        largest_allocation = 0;
        devices_testing.largest_sound_claim = 0;
        watching = true;
        int id = load_sound(p.c_str(), 0);
        watching = false;
        if (c.samples) {
            ASSERT_GT(id, 0);
            EXPECT_EQ(resources.sounds[id - 1].sample->len, c.samples);
            unload_sound(id);
        } else {
            EXPECT_EQ(id, 0);
        }
        // What the library may reserve, in every build; and, under the
        // sanitizers, what was really reserved.
        EXPECT_LE(devices_testing.largest_sound_claim, c.bytes.size()) << "nothing beyond the file";
        if (watched) {
            EXPECT_LE(largest_allocation.load(), c.bytes.size() + 65536) << "nothing beyond the file";
        }
    }
}

// ---------------------------------------------------------------------------
// Content files that are not regular files

struct LOADER {
    const char* name;
    std::function<int(const char*)> load;  // nonzero: something was accepted
};

TEST_F(Mends, EveryLoaderRefusesPipesDevicesAndFolders) {
    static int32_t record_value = 77;
    const LOADER loaders[] = {
        {"detect_fpg_kind", [](const char* p) { return detect_fpg_kind(p); }},
        {"load_fpg", [](const char* p) { return load_fpg(p); }},
        {"load_fnt", [](const char* p) { return load_fnt(p); }},
        {"load_pal",
         [](const char* p) {
             set_palette_lock(0);
             load_pal(p);
             return int(palette_state.palette_locked);
         }},
        {"load_sound", [](const char* p) { return load_sound(p, 0); }},
        {"load_raw", [](const char* p) { return load_raw(p, &record_value, sizeof record_value); }},
    };
    std::string pipe = path("content.wav");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    std::string folder = path("folder.fpg");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const char* const targets[] = {pipe.c_str(), "/dev/zero", folder.c_str()};
    for (const LOADER& l : loaders) {
        for (const char* target : targets) {
            SCOPED_TRACE(testing::Message() << l.name << " of " << target);
            // A loader that opens the pipe for reading waits for a writer:
            // one is opened to free it, and the test fails.
            auto result = std::async(std::launch::async, [&] { return l.load(target); });
            bool returned = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            if (!returned) close(open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
            EXPECT_TRUE(returned) << "the loader waited on the pipe";
            EXPECT_EQ(result.get(), 0);
        }
    }
    EXPECT_EQ(record_value, 77);
    EXPECT_EQ(resources.file_count, 0);
}

}  // namespace
