// The window's keyboard focus: the library calls back from its own thread
// when the window loses or regains it; the main loop samples the counts once
// per frame, so a program sees one stable value for a whole frame.
#include <allegro.h>

#include <atomic>
#include <chrono>

#include "devices/devices_local.h"

uint32_t focus_out_count = 0;
CFOCUS focus;
CFOCUS_REPORTS focus_reports;

namespace {

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// Library threads: a few atomic steps each.
void focus_out_callback() {
    focus_reports.focused.store(0);
    if (now_ms() >= focus_reports.held_until.load()) focus_reports.outs.fetch_add(1);
}
END_OF_FUNCTION(focus_out_callback)

void focus_in_callback() { focus_reports.focused.store(1); }
END_OF_FUNCTION(focus_in_callback)

// Changing the switch mode drops every callback, so this follows each one.
void install_focus_callbacks() {
    set_display_switch_callback(SWITCH_OUT, focus_out_callback);
    set_display_switch_callback(SWITCH_IN, focus_in_callback);
}

void sample_focus() {
    focus_out_count = focus_reports.outs.load();
    focus.window_focused = focus_reports.focused.load();
}

void hold_focus_changes(int ms) { focus_reports.held_until.store(ms > 0 ? now_ms() + ms : 0); }

void hold_timers(int on) { focus.timers_held = on ? 1 : 0; }
