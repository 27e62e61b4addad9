// The window's keyboard focus: the library calls back from its own thread
// when the window loses or regains it; the main loop samples the counts once
// per frame, so a program sees one stable value for a whole frame.
#include <allegro.h>

#include <atomic>
#include <chrono>

#include "devices/devices_local.h"

uint32_t focus_out_count = 0;
CFOCUS focus;

namespace {

// What the callbacks report, from the library's thread. Atomics cannot be
// copied, so a reset stores each one.
struct CFOCUS_REPORTS {
    std::atomic<uint32_t> outs{0};
    std::atomic<uint8_t> focused{1};
    // Steady-clock milliseconds until which focus losses are not counted.
    std::atomic<int64_t> held_until{0};
};
CFOCUS_REPORTS reports;

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// Library threads: a few atomic steps each.
void focus_out_callback() {
    reports.focused.store(0);
    if (now_ms() >= reports.held_until.load()) reports.outs.fetch_add(1);
}
END_OF_FUNCTION(focus_out_callback)

void focus_in_callback() { reports.focused.store(1); }
END_OF_FUNCTION(focus_in_callback)

// Changing the switch mode drops every callback, so this follows each one.
void install_focus_callbacks() {
    set_display_switch_callback(SWITCH_OUT, focus_out_callback);
    set_display_switch_callback(SWITCH_IN, focus_in_callback);
}

void sample_focus() {
    focus_out_count = reports.outs.load();
    focus.window_focused = reports.focused.load();
}

void hold_focus_changes(int ms) { reports.held_until.store(ms > 0 ? now_ms() + ms : 0); }

void hold_timers(int on) { focus.timers_held = on ? 1 : 0; }

void reset_focus_state() {
    reports.outs.store(0);
    reports.focused.store(1);
    reports.held_until.store(0);
    focus_out_count = 0;
    focus = CFOCUS{};
}
