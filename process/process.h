// Processes, the part a program uses: the process object every class derives
// from, the frame point its body yields at, registration, the queries by type
// name and the signals.
//
// A process body is a C++20 coroutine:
//
//     PROCESS_BODY fantasma::body() {
//         region = 1;
//         for (;;) { ...; co_await frame(); }
//     }
//
// The runtime resumes it once per frame. Whatever must survive a frame point
// lives in the object's fields, never in locals.
#pragma once

#include <coroutine>
#include <cstdint>

#include "graphics/graphics.h"

struct BITMAP;
struct CPROCESS;

// ---------------------------------------------------------------------------
// Codes of the process fields

// status: whether the body runs, is drawn and can be collided with.
enum : uint8_t {
    STATUS_DEAD = 0,      // removed and destroyed in this frame's reorder pass
    STATUS_ALIVE = 1,     // runs, drawn, found by collisions (also any value above 3)
    STATUS_SLEEPING = 2,  // waits at its frame point, not drawn, not found by collisions
    STATUS_FROZEN = 3,    // waits at its frame point, drawn and found by collisions
};

// Added to a status, signal() sets it on the process and on every descendant.
constexpr int32_t SIGNAL_TREE = 100;

// flags: the drawing flags of graphics/graphics.h (FLAG_MIRROR_X, ...).

// coord_space: where x and y are.
enum : int32_t {
    COORD_SCREEN = 0,       // game-area pixels; drawn
    COORD_SCROLL = 1,       // a scrolling layer, which this runtime lacks; not drawn
    COORD_HIDDEN = 2,       // never drawn, never places others in the z list
    COORD_HIDDEN_FIXED = 3, // as COORD_HIDDEN, and no geometry update at frame points
};

// shape: how find_collision compares two processes.
enum : int8_t {
    SHAPE_PIXELS = 0,  // opaque pixels must overlap (either side 0 is enough)
    SHAPE_BOX = 1,     // bounding boxes overlap, edges included (any other value too)
    SHAPE_CIRCLE = 2,  // on both sides: centres within the sum of the radii
};

constexpr int MAX_PROCESSES = 1024;
constexpr int TYPE_NAME_SIZE = 50;
constexpr int LOOKUP_NAME_SIZE = 52;
constexpr int32_t MAIN_PROCESS_PRIORITY = -512;

// ---------------------------------------------------------------------------
// The coroutine type every body returns. It is created suspended and stays
// suspended at its end, so the owning process destroys its frame.

struct PROCESS_BODY {
    struct promise_type {
        CPROCESS* self = nullptr;
        PROCESS_BODY get_return_object() {
            return PROCESS_BODY{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept;
    };

    PROCESS_BODY() = default;
    explicit PROCESS_BODY(std::coroutine_handle<promise_type> h) : handle(h) {}
    PROCESS_BODY(PROCESS_BODY&& o) noexcept : handle(o.handle) { o.handle = {}; }
    PROCESS_BODY& operator=(PROCESS_BODY&& o) noexcept;
    PROCESS_BODY(const PROCESS_BODY&) = delete;
    PROCESS_BODY& operator=(const PROCESS_BODY&) = delete;
    ~PROCESS_BODY();

    std::coroutine_handle<promise_type> handle;
};

// What `co_await frame(...)` suspends on. A plain frame point sets the debt to
// 100; a frame point with a percentage adds it.
struct FRAME_POINT {
    int32_t percent;
    bool plain;
    CPROCESS* process = nullptr;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<PROCESS_BODY::promise_type> h) noexcept;
    void await_resume() const noexcept;
};

// Yields until the next frame.
inline FRAME_POINT frame() { return FRAME_POINT{100, true}; }
// Yields for percent hundredths of a frame: frame(300) waits 3 frames; the
// debt adds up across such frame points.
inline FRAME_POINT frame(int32_t percent) { return FRAME_POINT{percent, false}; }

// ---------------------------------------------------------------------------
// The process object

struct CPOINT {
    int32_t x, y;
};

struct CPROCESS {
    // Public fields, set by bodies and read by the runtime.
    int32_t angle = 0;
    int32_t coord_space = COORD_SCREEN;
    int32_t file = 1;
    int32_t graph = 0;
    int32_t priority = 0;
    int32_t size = 100;
    int32_t x = 0, y = 0;
    int32_t z = 0;
    const int32_t* angle_graphs = nullptr;
    int8_t shape = SHAPE_PIXELS;
    int8_t flags = 0;  // FLAG_* bits
    int8_t region = 0;

    // Family tree, kept by the runtime; bodies only read it.
    CPROCESS* father = nullptr;
    CPROCESS* child = nullptr;
    CPROCESS* older_sibling = nullptr;
    CPROCESS* younger_sibling = nullptr;

    // The name every type query matches (set_process_type_name changes it).
    char type_name[TYPE_NAME_SIZE] = {};

private:
    // The queries' cursors: the type text and slot of the last match, so the
    // next query with the same text goes on from there.
    char collision_name[TYPE_NAME_SIZE] = {};
    int32_t collision_cursor = -1;
    char lookup_name[LOOKUP_NAME_SIZE] = {};
    int32_t lookup_cursor = -1;

public:
    // Scheduler state (status: STATUS_*).
    uint8_t status = STATUS_ALIVE;
    int32_t frame_percent = 0;

    // Drawing geometry, written at frame points; bodies only read it.
    int32_t radius = 0;
    CPOINT corners[4] = {};
    int32_t box_left = 0, box_top = 0, box_right = 0, box_bottom = 0;
    int32_t draw_offset_x = 0, draw_offset_y = 0;

    // Previous-frame copies: the process as it was last drawn; bodies only
    // read them.
    int32_t prev_x = 0, prev_y = 0;
    int32_t prev_angle = 0;
    int32_t prev_size = 100;
    int32_t prev_graph = 0;
    int32_t prev_file = 1;
    int32_t prev_z = 0;
    int32_t prev_priority = 0;
    int32_t prev_coord_space = 0;
    int32_t prev_shape = 0;
    const int32_t* prev_angle_graphs = nullptr;
    int8_t prev_flags = 0;
    int8_t prev_region = 0;
    int32_t prev_radius = 0;
    int32_t prev_box_left = 0, prev_box_top = 0, prev_box_right = 0, prev_box_bottom = 0;
    int32_t prev_draw_offset_x = 0, prev_draw_offset_y = 0;

private:
    // The scheduler's bookkeeping: a body that wrote it would break the
    // table, so only the runtime reaches it (CPROCESS_ACCESS).

    // run_flags of a new process: its position armed, its z and priority applied.
    static constexpr uint8_t RUN_FLAGS_AT_START = 0x07;

    // Resume state: the body's coroutine, created at its first run.
    PROCESS_BODY resume_state;
    uint8_t run_flags = RUN_FLAGS_AT_START;

    // Link of the spawn list's overflow chain; never a family-tree field.
    CPROCESS* overflow_next = nullptr;
    // The table slot while the process is in the table, else -1.
    int16_t table_slot = -1;

    friend struct CPROCESS_ACCESS;

public:
    CPROCESS() = default;
    CPROCESS(const CPROCESS&) = delete;
    CPROCESS& operator=(const CPROCESS&) = delete;
    // Processes are destroyed through base references.
    virtual ~CPROCESS() = default;

    virtual PROCESS_BODY body() = 0;
    // Called by the render pass with the back buffer just before the process
    // is drawn; most classes draw nothing of their own.
    virtual void draw_hook(BITMAP* target);
};

// ---------------------------------------------------------------------------
// Registration

// The common registration of every process class: type name, father (the
// process whose body is running, if any), family tree, spawn list; the process
// runs from the next frame on. Call it last in the constructor:
//     fantasma::fantasma(int x0, int y0, int g) : base_graph(g) { x = x0; y = y0; register_process(this, "fantasma"); }
void register_process(CPROCESS* p, const char* type_name);
// The main program's registration: no father, priority MAIN_PROCESS_PRIORITY
// (it runs last in every frame), straight into the table so it runs in the
// very first frame.
void register_main_process(CPROCESS* p, const char* type_name);

// The process's type name; none for none.
const char* process_type_name(const CPROCESS* p);
// Copies at most TYPE_NAME_SIZE - 1 characters; longer names are truncated.
void set_process_type_name(CPROCESS* p, const char* text);

// ---------------------------------------------------------------------------
// Queries and signals. A type text t matches a type name that contains it,
// or (exact nonzero) equals it.

// The next process of type t in the caller's series for t: the live ones
// farthest first, then those created this frame; none at the end of it.
CPROCESS* find_process(CPROCESS* caller, const char* t, int exact = 0);
// The next process of type t that touched the caller as both were drawn last
// frame (same region, by their shapes); none when there is no further one.
// A text containing "mouse" asks mouse_collision instead.
CPROCESS* find_collision(CPROCESS* caller, const char* t, int exact = 0);
// The caller when it is the nearest process with an opaque pixel under the
// mouse pointer (only while the pointer has a graphic); else none.
CPROCESS* mouse_collision(CPROCESS* caller);
// Sets the status to the low byte of code; code >= SIGNAL_TREE sets
// code - SIGNAL_TREE on the process and all its descendants.
void signal(CPROCESS* p, int32_t code);
// signal() on every process of type t, those created this frame included.
void signal_type(const char* t, int32_t code, int exact = 0);
// Every other process dies this frame, and those created this frame are
// destroyed at once; returns how many of the latter there were.
int32_t kill_all_except(CPROCESS* p);

// 1 when the process, as last drawn, lies wholly outside region n (touching
// counts as inside); 0 otherwise and for a bad region or process.
int out_of_region(const CPROCESS* p, int n);

// ---------------------------------------------------------------------------
// Holding every process but one (a program's pause). Held processes are drawn
// but their bodies do not run; the frames they wait are not counted down.

// Only `keeper` runs from the next execute pass on; none: nothing is held.
void hold_processes(CPROCESS* keeper);
void release_processes();
bool process_held(const CPROCESS* p);
