// Which rows of the back buffer a frame changed, so that the next frame
// copies back from the background only those rows (and rows where the
// background itself changed), and the picture hash reads again only them.
// Every writer to the two buffers marks the rows it may touch; a marked row
// that was not touched only costs time, so writers mark generously.
#include <allegro.h>

#include <algorithm>
#include <vector>

#include "screen/screen_local.h"

namespace {

struct ROW_DAMAGE {
    // What the marks below are about; any change means nothing is known.
    const BITMAP* back = nullptr;
    const BITMAP* background = nullptr;
    int w = 0, h = 0;
    std::vector<uint8_t> drawn;       // back buffer rows written since its restore
    std::vector<uint8_t> background_rows;  // background rows written since the restore
    std::vector<uint8_t> changed;     // back buffer rows changed since the last take
    bool restore_all = true, changed_all = true;
};
ROW_DAMAGE damage;

}  // namespace

bool damage_tracking = true;

namespace {

void mark(std::vector<uint8_t>& rows, int64_t top, int64_t bottom) {
    top = std::max<int64_t>(top, 0);
    bottom = std::min<int64_t>(bottom, int64_t(rows.size()) - 1);
    if (top <= bottom) std::fill(rows.begin() + top, rows.begin() + bottom + 1, uint8_t(1));
}

// The marks hold for these buffers as they are now, or are all dropped.
bool same_buffers() {
    if (damage.back == screen_buffers.back_buffer && damage.background == screen_buffers.background_buffer &&
        screen_buffers.back_buffer && damage.w == screen_buffers.back_buffer->w &&
        damage.h == screen_buffers.back_buffer->h)
        return true;
    damage.back = screen_buffers.back_buffer;
    damage.background = screen_buffers.background_buffer;
    damage.w = screen_buffers.back_buffer ? screen_buffers.back_buffer->w : 0;
    damage.h = screen_buffers.back_buffer ? screen_buffers.back_buffer->h : 0;
    size_t rows = size_t(std::max(damage.h, 0));
    damage.drawn.assign(rows, 0);
    damage.background_rows.assign(rows, 0);
    damage.changed.assign(rows, 0);
    damage.restore_all = damage.changed_all = true;
    return false;
}

}  // namespace

void damage_rows(const BITMAP* target, int64_t top, int64_t bottom) {
    if (!target || (target != screen_buffers.back_buffer && target != screen_buffers.background_buffer)) return;
    if (!same_buffers()) return;
    if (target == screen_buffers.back_buffer) {
        mark(damage.drawn, top, bottom);
        mark(damage.changed, top, bottom);
    } else {
        mark(damage.background_rows, top, bottom);
    }
}

void damage_everything() { damage.restore_all = damage.changed_all = true; }

void restore_back_buffer() {
    if (!screen_buffers.back_buffer) return;
    bool known =
        same_buffers() && !damage.restore_all && is_memory_bitmap(screen_buffers.back_buffer) && damage_tracking;
    int w = screen_buffers.back_buffer->w;
    auto copy = [&](int from, int to) {  // rows [from, to)
        if (screen_buffers.background_buffer)
            blit(screen_buffers.background_buffer, screen_buffers.back_buffer, 0, from, 0, from, w, to - from);
        else
            rectfill(screen_buffers.back_buffer, 0, from, w - 1, to - 1, 0);
    };
    if (!known) {
        if (screen_buffers.background_buffer)
            blit(screen_buffers.background_buffer, screen_buffers.back_buffer, 0, 0, 0, 0,
                 screen_buffers.background_buffer->w, screen_buffers.background_buffer->h);
        else
            clear_bitmap(screen_buffers.back_buffer);
        damage.changed_all = true;
    } else {
        for (int y = 0; y < damage.h;) {
            if (!damage.drawn[y] && !damage.background_rows[y]) {
                ++y;
                continue;
            }
            int from = y;
            while (y < damage.h && (damage.drawn[y] || damage.background_rows[y])) damage.changed[y++] = 1;
            copy(from, y);
        }
    }
    std::fill(damage.drawn.begin(), damage.drawn.end(), uint8_t(0));
    std::fill(damage.background_rows.begin(), damage.background_rows.end(), uint8_t(0));
    damage.restore_all = false;
}

const uint8_t* take_changed_rows() {
    bool known = same_buffers() && !damage.changed_all && damage_tracking;
    damage.changed_all = false;
    if (!known) {
        std::fill(damage.changed.begin(), damage.changed.end(), uint8_t(0));
        return nullptr;
    }
    // Handed out, then cleared on the next take: one copy keeps it valid.
    static std::vector<uint8_t> handed;
    handed.swap(damage.changed);
    damage.changed.assign(handed.size(), 0);
    return handed.data();
}
