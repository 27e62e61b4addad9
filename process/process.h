// Processes: the process object, its family tree, the process table with its
// depth and priority lists, the spawn list, frame points and the type queries.
//
// A process body is a C++20 coroutine:
//
//     PROCESS_BODY fantasma::body() {
//         region = 1;
//         for (;;) { ...; co_await frame(); }
//     }
//
// The runtime resumes it once per frame (execute_pass). Whatever must survive a
// frame point lives in the object's fields, never in locals.
#pragma once

#include <coroutine>
#include <cstdint>

struct BITMAP;
struct CPROCESS;

// ---------------------------------------------------------------------------
// Status values and scheduler flags

enum : uint8_t {
    STATUS_DEAD = 0,
    STATUS_ALIVE = 1,
    STATUS_SLEEPING = 2,
    STATUS_FROZEN = 3,
};

enum : uint8_t {
    POS_ARMED = 0x01,
    Z_APPLIED = 0x02,
    PRIORITY_APPLIED = 0x04,
    STARTED = 0x08,
    RESUMED = 0x10,
    YIELDED = 0x20,
};

constexpr int MAX_PROCESSES = 1024;
constexpr int TYPE_NAME_SIZE = 50;
constexpr int LOOKUP_NAME_SIZE = 52;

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

inline FRAME_POINT frame() { return FRAME_POINT{100, true}; }
inline FRAME_POINT frame(int32_t percent) { return FRAME_POINT{percent, false}; }

// ---------------------------------------------------------------------------
// The process object

struct CPOINT {
    int32_t x, y;
};

struct CPROCESS {
    // Public fields, set by bodies and read by the runtime.
    int32_t angle = 0;
    int32_t coord_space = 0;
    int32_t file = 1;
    int32_t graph = 0;
    int32_t priority = 0;
    int32_t size = 100;
    int32_t x = 0, y = 0;
    int32_t z = 0;
    const int32_t* angle_graphs = nullptr;
    int8_t shape = 0;
    int8_t flags = 0;
    int8_t region = 0;

    // Family tree.
    CPROCESS* father = nullptr;
    CPROCESS* child = nullptr;
    CPROCESS* older_sibling = nullptr;
    CPROCESS* younger_sibling = nullptr;

    // Names and query state.
    char type_name[TYPE_NAME_SIZE] = {};
    char collision_name[TYPE_NAME_SIZE] = {};
    int32_t collision_cursor = -1;
    char lookup_name[LOOKUP_NAME_SIZE] = {};
    int32_t lookup_cursor = -1;

    // Scheduler state.
    uint8_t status = STATUS_ALIVE;
    int32_t frame_percent = 0;

    // Drawing geometry, written at frame points.
    int32_t radius = 0;
    CPOINT corners[4] = {};
    int32_t box_left = 0, box_top = 0, box_right = 0, box_bottom = 0;
    int32_t draw_offset_x = 0, draw_offset_y = 0;

    // Previous-frame copies: the process as it was last drawn.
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

    // Resume state: the body's coroutine, created at its first run.
    PROCESS_BODY resume_state;
    uint8_t run_flags = POS_ARMED | Z_APPLIED | PRIORITY_APPLIED;

    // Link of the spawn list's overflow chain; never a family-tree field.
    CPROCESS* overflow_next = nullptr;
    // The table slot while the process is in the table, else -1.
    int16_t table_slot = -1;

    CPROCESS() = default;
    CPROCESS(const CPROCESS&) = delete;
    CPROCESS& operator=(const CPROCESS&) = delete;
    // Processes are destroyed through base references.
    virtual ~CPROCESS() = default;

    virtual PROCESS_BODY body() = 0;
    virtual void draw_hook(BITMAP* target) = 0;
};

// The slot index of the process whose body is running; -1 outside the pass.
extern int32_t current_index;

void link_to_father(CPROCESS* p);
void unlink_from_tree(CPROCESS* p);

// The common registration of every process class: type name, father, tree
// link, spawn list. Call it last in the constructor:
//     fantasma::fantasma(int x0, int y0, int g) : base_graph(g) { x = x0; y = y0; register_process(this, "fantasma"); }
void register_process(CPROCESS* p, const char* type_name);
// The main program's registration: no father, priority -512, straight into
// the table so it runs in the very first frame.
void register_main_process(CPROCESS* p, const char* type_name);

const char* process_type_name(const CPROCESS* p);
// Copies at most TYPE_NAME_SIZE - 1 characters; longer names are truncated.
void set_process_type_name(CPROCESS* p, const char* text);

// ---------------------------------------------------------------------------
// Free-id stack, shared by every table that hands out ids.

struct CID_STACK {
    uint16_t ids[1024];
    int32_t top;
};

void clear_ids(CID_STACK& s);
void push_free_id(CID_STACK& s, uint16_t slot_index);
uint16_t pop_free_id(CID_STACK& s);
// Whether the 1-based id is already waiting on the stack.
bool id_is_free(const CID_STACK& s, uint16_t id);

// ---------------------------------------------------------------------------
// Process table and spawn list

struct CPROCESS_TABLE {
    CPROCESS* slots[MAX_PROCESSES];
    int32_t slot_count;
    int32_t live_count;
    CID_STACK free_slots;
    int32_t z_key[MAX_PROCESSES];
    int16_t z_next[MAX_PROCESSES];
    int16_t z_head;
    int32_t snapshot_key[MAX_PROCESSES];
    int16_t snapshot_next[MAX_PROCESSES];
    int16_t snapshot_head;
    int32_t priority_key[MAX_PROCESSES];
    int16_t priority_next[MAX_PROCESSES];
    int16_t priority_head;
};

struct CSPAWN_LIST {
    CPROCESS* spawned[MAX_PROCESSES];
    int32_t spawn_count;
    CPROCESS* found_process;
    int32_t found_index;
    CPROCESS* overflow_head;
};

extern CPROCESS_TABLE process_table;
extern CSPAWN_LIST spawn_list;

void init_process_table();
void add_process(CPROCESS* p);
void remove_process(CPROCESS* p);
void resort_z(CPROCESS* p);
void resort_priority(CPROCESS* p);
void take_z_snapshot();
void destroy_all_processes();

void init_spawn_list();
void spawn_push(CPROCESS* p);
CPROCESS* spawn_pop();
void discard_overflow();
int32_t destroy_spawned();
void destroy_spawn_list();

void spawn_pass();
void reorder_pass();

// The slot of a process on the live z list, or -1.
int32_t process_slot(const CPROCESS* p);

// ---------------------------------------------------------------------------
// Frame points and the execute pass

void frame_point(CPROCESS* p);
void on_resume(CPROCESS* p);
void execute_pass();

// ---------------------------------------------------------------------------
// Queries, collisions and signals

bool type_matches(const CPROCESS* p, const char* t, int exact);
CPROCESS* find_process(CPROCESS* caller, const char* t, int exact = 0);
CPROCESS* find_spawned(const char* t, int exact);
CPROCESS* find_collision(CPROCESS* caller, const char* t, int exact = 0);
CPROCESS* mouse_collision(CPROCESS* caller);
void signal(CPROCESS* p, int32_t code);
void signal_type(const char* t, int32_t code, int exact = 0);
void signal_spawned(const char* t, int32_t code, int exact);
int32_t kill_all_except(CPROCESS* p);

// Scratch bitmaps of the queries, released by a mode change and at shutdown.
extern BITMAP* probe_bitmap;
extern BITMAP* collision_bitmap_a;
extern BITMAP* collision_bitmap_b;

// ---------------------------------------------------------------------------
// Holding every process but one (a program's pause). Held processes are drawn
// but their bodies do not run; the frames they wait are not counted down.

extern CPROCESS* process_hold_keeper;
// Only `keeper` runs from the next execute pass on; none: nothing is held.
void hold_processes(CPROCESS* keeper);
void release_processes();
bool process_held(const CPROCESS* p);
