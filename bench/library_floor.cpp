// The library alone, for program_bench to compare the real program with: the
// same devices and the same 640 x 480 8-bit window, and nothing per frame but
// one copy of a finished frame to the screen at each of 25 ticks a second.
// Only library calls, no runtime: whatever this costs, the game cannot save.
// With a scale K the window is K times larger and the frame is enlarged by the
// library (stretch_blit); K = 0 is a window of the desktop's size with the
// largest K that fits, centred.
#include <allegro.h>

#include <atomic>

namespace {

std::atomic<int> tick_gate{1};

void floor_tick() {
    tick_gate.store(0);
    tick_gate.notify_one();
}

}  // namespace

int run_library_floor(int scale) {
    if (allegro_init() != 0) return 1;
    install_keyboard();
    install_timer();
    install_mouse();
    install_joystick(JOY_TYPE_AUTODETECT);
    reserve_voices(64, -1);
    install_sound(DIGI_AUTODETECT, MIDI_NONE, nullptr);
    set_color_depth(8);
    int w = 640 * scale, h = 480 * scale;
    if (scale <= 0) {
        if (get_desktop_resolution(&w, &h) != 0) return 2;
        scale = w / 640 < h / 480 ? w / 640 : h / 480;
        if (scale < 1) scale = 1;
    }
    if (set_gfx_mode(GFX_AUTODETECT_WINDOWED, w, h, 0, 0) != 0) return 2;
    int x0 = (w - 640 * scale) / 2, y0 = (h - 480 * scale) / 2;
    set_window_title("vexo library floor");
    BITMAP* frame = create_bitmap(640, 480);
    if (!frame) return 3;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) putpixel(frame, x, y, 1 + (x / 8 + y / 8) % 15);
    install_int_ex(floor_tick, BPS_TO_TIMER(25));
    for (;;) {
        tick_gate.wait(1);
        tick_gate.store(1);
        if (scale == 1)
            blit(frame, screen, 0, 0, x0, y0, 640, 480);
        else
            stretch_blit(frame, screen, 0, 0, 640, 480, x0, y0, 640 * scale, 480 * scale);
    }
}
