// The stored palette: palette files, the lock, single colours and rotation,
// fades, translucency, and the colour of the library's own font.
#include <allegro.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/formats.h"
#include "screen/screen_local.h"

// ---------------------------------------------------------------------------
// Palette state: lives for the whole run, wiped by reset_palette_state.

CPALETTE_ENTRY game_palette[PALETTE_SIZE] = {};
CPALETTE_STATE palette_state;
// White in the library's default palette; recomputed at every mode change.
int text_colour = 15;

RGB* stored_palette() { return reinterpret_cast<RGB*>(game_palette); }

COLOR_MAP trans_table;
CTEXT_RGB text_rgb;

namespace {

// Palette components are 6-bit. Files are outside input: the higher bits are
// dropped so the library's colour tables are never indexed past their end.
uint8_t six_bits(uint8_t v) { return v & 63; }

int take_palette(const uint8_t* data, int stride) {
    if (palette_state.palette_locked) return 0;
    for (int i = 0; i < PALETTE_SIZE; ++i) {
        const uint8_t* c = data + i * stride;
        CPALETTE_ENTRY& e = game_palette[i];
        uint8_t r = six_bits(c[0]), g = six_bits(c[1]), b = six_bits(c[2]);
        if (e.r != r || e.g != g || e.b != b) palette_state.trans_table_dirty = 1;
        e.r = r;
        e.g = g;
        e.b = b;
    }
    if (!palette_state.trans_table_dirty) return 0;
    palette_state.palette_loaded = 1;
    // 8-bit modes change the hardware palette at the next table rebuild.
    if (video_state.current_depth != 8) set_palette(stored_palette());
    return 1;
}

// Which palette block the file's signature announces; false when the file
// is shorter than a signature.
bool read_holder(const char* path, formats::PaletteHolder& holder) {
    FILE* f = open_regular_file(path);
    if (!f) return false;
    uint8_t head[7];
    formats::Source source(f);
    bool ok = source.read(head, sizeof head);
    std::fclose(f);
    holder = formats::palette_holder(head, sizeof head);
    return ok;
}

// The file's palette block; false when the file holds less.
bool read_palette(const char* path, formats::PaletteHolder holder, formats::Palette& out) {
    FILE* f = open_regular_file(path);
    if (!f) return false;
    formats::Source source(f);
    bool ok = formats::read_palette_block(source, holder, out);
    std::fclose(f);
    return ok;
}

int palette_of_image(const char* path) {
    // The library opens the file itself, blocking on a pipe.
    if (!is_regular_file(path)) return 0;
    PALETTE pal;
    BITMAP* image = load_bitmap(path, pal);
    if (!image) return 0;
    destroy_bitmap(image);
    return set_palette_from_rgb4(reinterpret_cast<const uint8_t*>(pal));
}

// Without a display there is nothing to fade: the target is set at once.
void fade_between(const RGB* from, const RGB* to, int speed) {
    if (!screen) {
        set_palette(to);
        return;
    }
    if (fade_scaled(from, to, speed)) return;
    fade_from(from, to, speed);
}

}  // namespace

// ---------------------------------------------------------------------------
// Palette files

// The colour bytes are all a palette file must hold; a shorter file gives 0.
int load_palette_file(const char* path) {
    if (palette_state.palette_locked || !path) return 0;
    using formats::PaletteHolder;
    PaletteHolder holder;
    if (!read_holder(path, holder)) return palette_of_image(path);
    // Fonts and 16-bit collections go to the image loader, which has no
    // format for them.
    if (holder != PaletteHolder::MAP && holder != PaletteHolder::FPG8 && holder != PaletteHolder::PAL)
        return palette_of_image(path);
    formats::Palette colours;
    if (!read_palette(path, holder, colours)) return 0;
    return set_palette_from_rgb3(colours.data());
}

void load_pal(const char* path) {
    if (path && load_palette_file(path)) palette_state.palette_locked = 1;
}

bool set_palette_lock(int value) {
    palette_state.palette_locked = value > 0;
    return palette_state.palette_locked;
}

// 1 when the stored palette changed (or a table rebuild is still pending).
int set_palette_from_rgb3(const uint8_t* data) { return data ? take_palette(data, 3) : 0; }
int set_palette_from_rgb4(const uint8_t* data) { return data ? take_palette(data, 4) : 0; }

// ---------------------------------------------------------------------------
// Colours

// Components are 0..255 and stored as 6-bit values.
void set_colour(int index, int red, int green, int blue) {
    if (index < 0 || index > 255) return;
    game_palette[index].r = uint8_t(red) >> 2;
    game_palette[index].g = uint8_t(green) >> 2;
    game_palette[index].b = uint8_t(blue) >> 2;
    set_palette(stored_palette());
}

int make_colour(int red, int green, int blue) { return makecol(red, green, blue); }

// Moves every entry of [first, first + count) up by step places, wrapping
// inside the range.
void rotate_palette(int first, int count, int step) {
    int f = uint8_t(first), n = uint16_t(count), s = int16_t(step);
    if (n > 256 || s == 0 || (s < 0 ? -s : s) >= n || f + n > 256) return;
    PALETTE local;
    get_palette(stored_palette());
    get_palette(local);
    for (int i = f; i < f + n; ++i) {
        int j = i + s;
        if (j >= f + n) j -= n;
        if (j < f) j += n;
        stored_palette()[j] = local[i];
    }
    set_palette(stored_palette());
}

// ---------------------------------------------------------------------------
// Fades (speeds are bytes: 1 slowest, 64 fastest; 0 does nothing)

void fade_on() { fade_on_speed(16); }
void fade_off() { fade_off_speed(16); }

void fade_on_speed(int speed) {
    if (uint8_t(speed) == 0) return;
    fade_between(black_palette, stored_palette(), uint8_t(speed));
}

void fade_off_speed(int speed) {
    if (uint8_t(speed) == 0) return;
    PALETTE shown;
    get_palette(shown);
    fade_between(shown, black_palette, uint8_t(speed));
}

void fade_to_palette(int speed) {
    if (uint8_t(speed) == 0) return;
    PALETTE shown;
    get_palette(shown);
    fade_between(shown, stored_palette(), uint8_t(speed));
}

// Components are 6-bit values, taken as they are.
void fade_to_colour(int red, int green, int blue, int speed) {
    if (uint8_t(speed) == 0) return;
    PALETTE target;
    for (RGB& c : target) c = RGB{uint8_t(red & 63), uint8_t(green & 63), uint8_t(blue & 63), 0};
    PALETTE shown;
    get_palette(shown);
    fade_between(shown, target, uint8_t(speed));
}

// ---------------------------------------------------------------------------
// Translucency

void set_trans_level(int level) {
    palette_state.trans_level = uint8_t(level);
    if (video_state.current_depth > 8) set_trans_blender(0, 0, 0, palette_state.trans_level);
}

namespace {

// Fades pass through the same few palettes again and again, and a table costs
// up to 65280 nearest-colour searches: tables made before are kept, each with the
// exact palette and level it was made from, the oldest given up first.
struct CTRANS_MADE {
    RGB palette[PALETTE_SIZE];
    uint8_t level;
    COLOR_MAP table;
};
constexpr size_t TRANS_TABLES_KEPT = 32;
std::vector<std::unique_ptr<CTRANS_MADE>> trans_made;  // newest last

bool same_palette(const RGB* a, const RGB* b) {
    for (int i = 0; i < PALETTE_SIZE; ++i)
        if (a[i].r != b[i].r || a[i].g != b[i].g || a[i].b != b[i].b) return false;
    return true;
}

}  // namespace

bool trans_tables_kept = true;

// The library's table, cell for cell, searching each distinct blend's nearest
// colour once: blends of two 6-bit colours fall on at most one colour per
// pair of distinct palette colours, so a game's palette of a few dozen
// colours needs a few hundred searches instead of 65280.
void fill_trans_table(COLOR_MAP* table, const RGB* pal, int level) {
    bool six_bits = true;
    for (int i = 0; i < PALETTE_SIZE; ++i) six_bits &= (pal[i].r | pal[i].g | pal[i].b) < 64;
    // The library's other rounding (a colour map in use), or colours past 6
    // bits that the blend's key cannot hold: its own way.
    if (rgb_map || !six_bits) {
        create_trans_table(table, pal, level, level, level, nullptr);
        return;
    }
    // Weights of 0..255 stand for 0..256: the library adds one past the middle.
    const int over = level > 128 ? level + 1 : level, under = 256 - over;
    std::vector<int16_t> nearest(1 << 18, -1);
    for (int x = 1; x < PALETTE_SIZE; ++x) {
        const int r = pal[x].r * over + 127, g = pal[x].g * over + 127, b = pal[x].b * over + 127;
        uint8_t* row = table->data[x];
        for (int y = 0; y < PALETTE_SIZE; ++y) {
            const int tr = (r + pal[y].r * under) >> 8, tg = (g + pal[y].g * under) >> 8,
                      tb = (b + pal[y].b * under) >> 8;
            int16_t& n = nearest[size_t(tr << 12 | tg << 6 | tb)];
            if (n < 0) n = int16_t(bestfit_color(pal, tr, tg, tb));
            row[y] = uint8_t(n);
        }
    }
    for (int y = 0; y < PALETTE_SIZE; ++y) {
        table->data[0][y] = uint8_t(y);
        table->data[y][y] = uint8_t(y);
    }
}

namespace {

void make_trans_table() {
    const RGB* pal = stored_palette();
    if (!trans_tables_kept) {
        fill_trans_table(&trans_table, pal, palette_state.trans_level);
        return;
    }
    for (size_t i = trans_made.size(); i-- > 0;) {
        CTRANS_MADE& m = *trans_made[i];
        if (m.level == palette_state.trans_level && same_palette(m.palette, pal)) {
            trans_table = m.table;
            return;
        }
    }
    fill_trans_table(&trans_table, pal, palette_state.trans_level);
    if (trans_made.size() == TRANS_TABLES_KEPT) trans_made.erase(trans_made.begin());
    auto m = std::make_unique<CTRANS_MADE>();
    std::memcpy(m->palette, pal, sizeof m->palette);
    m->level = palette_state.trans_level;
    m->table = trans_table;
    trans_made.push_back(std::move(m));
}

}  // namespace

void rebuild_trans_table() {
    if (!palette_state.palette_loaded) get_palette(stored_palette());
    make_trans_table();
    color_map = &trans_table;
    palette_state.trans_table_dirty = 0;
    set_palette(stored_palette());
    refresh_text_colour();
}

// ---------------------------------------------------------------------------
// The library font's colour

void set_text_colour(int red, int green, int blue) {
    text_rgb = CTEXT_RGB{uint8_t(red), uint8_t(green), uint8_t(blue)};
    refresh_text_colour();
}

void refresh_text_colour() { text_colour = makecol(text_rgb.red, text_rgb.green, text_rgb.blue); }
