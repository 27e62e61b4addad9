// Frame points and resumption: what happens when a body yields and when it
// continues, and the execute pass that runs every body once per frame.
#include "graphics/graphics_local.h"
#include "process/process_local.h"

void FRAME_POINT::await_suspend(std::coroutine_handle<PROCESS_BODY::promise_type> h) noexcept {
    process = h.promise().self;
    // A plain frame point discards any remaining debt and sets it to 100; a percentage adds to it.
    // For example, frame(300) from a settled debt of 0 gives 300: the next two passes take it to
    // 200 and then to 100 without resuming, and the third pass resumes the body, after which
    // on_resume takes it to 0.
    if (plain)
        process->frame_percent = 100;
    else
        process->frame_percent += percent;
    frame_point(process);
}

void FRAME_POINT::await_resume() const noexcept { on_resume(process); }

void frame_point(CPROCESS* p) {
    // STARTED makes the process drawable and collidable, and POS_ARMED lets the next resume
    // refresh prev_x and prev_y. Clearing both cursors makes the next step's queries start from
    // the farthest process.
    run_flags(p) |= STARTED | YIELDED | POS_ARMED;
    collision_cursor(p) = -1;
    lookup_cursor(p) = -1;
    // The geometry is recomputed here so that drawing and collisions see the fields as this step
    // left them.
    update_draw_geometry(p);
}

void on_resume(CPROCESS* p) {
    // This pays one frame of debt, so 150 leaves 50 to carry into the next frame(percent).
    if (p->frame_percent >= 100) p->frame_percent -= 100;
    run_flags(p) |= YIELDED | RESUMED;
    // prev_x and prev_y follow only a moved process that is still armed. Since arming happens at
    // frame points, they catch up at most once per yield.
    if ((p->x != p->prev_x || p->y != p->prev_y) && (run_flags(p) & POS_ARMED)) {
        p->prev_x = p->x;
        p->prev_y = p->y;
        run_flags(p) &= uint8_t(~POS_ARMED);
    }
    if (p->z != p->prev_z && (run_flags(p) & Z_APPLIED)) {
        p->prev_z = p->z;
        run_flags(p) &= uint8_t(~Z_APPLIED);
    }
    if (p->priority != p->prev_priority && (run_flags(p) & PRIORITY_APPLIED)) {
        p->prev_priority = p->priority;
        run_flags(p) &= uint8_t(~PRIORITY_APPLIED);
    }
    // These copies always follow, so they describe the process as it is about to be drawn.
    p->prev_angle = p->angle;
    p->prev_size = p->size;
    p->prev_graph = p->graph;
    p->prev_angle_graphs = p->angle_graphs;
    p->prev_flags = p->flags;
    p->prev_region = p->region;
    p->prev_file = p->file;
    p->prev_coord_space = p->coord_space;
    p->prev_shape = p->shape;
    p->prev_radius = p->radius;
    p->prev_box_left = p->box_left;
    p->prev_box_top = p->box_top;
    p->prev_box_right = p->box_right;
    p->prev_box_bottom = p->box_bottom;
    p->prev_draw_offset_x = p->draw_offset_x;
    p->prev_draw_offset_y = p->draw_offset_y;
}

namespace {

// Runs one step of a body: starts it the first time, otherwise continues it
// after its frame point unless it must keep waiting there.
void run_body(CPROCESS* p) {
    if (run_flags(p) & STARTED) {
        if (p->status == STATUS_SLEEPING || p->status == STATUS_FROZEN) return;
        // A debt above 199 means at least one more whole frame must pass, so one frame of debt is
        // paid here and the body stays suspended.
        if (p->frame_percent > 199) {
            p->frame_percent -= 100;
            return;
        }
    } else if (!resume_state(p).handle) {
        resume_state(p) = p->body();
        // self lets await_suspend and unhandled_exception find the owning process.
        resume_state(p).handle.promise().self = p;
    }
    auto h = resume_state(p).handle;
    if (!h || h.done()) {
        p->status = STATUS_DEAD;
        return;
    }
    h.resume();
    if (h.done()) p->status = STATUS_DEAD;
}

}  // namespace

void execute_pass() {
    current_index = process_table.priority_head;
    while (current_index != -1) {
        CPROCESS* p = process_table.slots[current_index];
        // Held processes keep their debt untouched.
        if (process_held(p)) {
            current_index = process_table.priority_next[current_index];
            continue;
        }
        // A yielded process whose debt is zero or less is marked dead instead of run.
        if (p->frame_percent <= 0 && (run_flags(p) & YIELDED)) p->status = STATUS_DEAD;
        if (p->status != STATUS_DEAD) run_body(p);
        current_index = process_table.priority_next[current_index];
    }
    // Outside the pass, registrations get no father.
    current_index = -1;
}
