// Processes, the runtime's own part: the scheduler's bits, the process table
// with its depth and priority lists, the spawn list, frame points and the
// execute pass.
#pragma once

#include <cstdint>

#include "process/process.h"
#include "base/shared.h"

// ---------------------------------------------------------------------------
// Scheduler flags (run_flags)

enum : uint8_t {
    POS_ARMED = 0x01,         // the next resume may refresh prev_x, prev_y
    Z_APPLIED = 0x02,         // the z list follows the current z
    PRIORITY_APPLIED = 0x04,  // the priority list follows the current priority
    STARTED = 0x08,           // reached a frame point: drawn, collided with
    RESUMED = 0x10,           // the previous-frame copies are valid
    YIELDED = 0x20,           // has yielded at least once
};

// The process's own bookkeeping, which only the runtime's sources (and tests,
// through runtime/vexo_testing.h) reach.
struct CPROCESS_ACCESS {
    static constexpr uint8_t RUN_FLAGS_AT_START = CPROCESS::RUN_FLAGS_AT_START;

    static auto& run_flags(CPROCESS* p) { return p->run_flags; }
    static auto& run_flags(const CPROCESS* p) { return p->run_flags; }
    static auto& resume_state(CPROCESS* p) { return p->resume_state; }
    static auto& overflow_next(CPROCESS* p) { return p->overflow_next; }
    static auto& table_slot(CPROCESS* p) { return p->table_slot; }
    static auto& table_slot(const CPROCESS* p) { return p->table_slot; }
    static auto& collision_name(CPROCESS* p) { return p->collision_name; }
    static auto& collision_cursor(CPROCESS* p) { return p->collision_cursor; }
    static auto& lookup_name(CPROCESS* p) { return p->lookup_name; }
    static auto& lookup_cursor(CPROCESS* p) { return p->lookup_cursor; }
};
static_assert(CPROCESS_ACCESS::RUN_FLAGS_AT_START == (POS_ARMED | Z_APPLIED | PRIORITY_APPLIED));

// Short forms for the runtime's sources.
inline uint8_t& run_flags(CPROCESS* p) { return CPROCESS_ACCESS::run_flags(p); }
inline const uint8_t& run_flags(const CPROCESS* p) { return CPROCESS_ACCESS::run_flags(p); }
inline PROCESS_BODY& resume_state(CPROCESS* p) { return CPROCESS_ACCESS::resume_state(p); }
inline CPROCESS*& overflow_next(CPROCESS* p) { return CPROCESS_ACCESS::overflow_next(p); }
inline int16_t& table_slot(CPROCESS* p) { return CPROCESS_ACCESS::table_slot(p); }
inline const int16_t& table_slot(const CPROCESS* p) { return CPROCESS_ACCESS::table_slot(p); }
inline char (&collision_name(CPROCESS* p))[TYPE_NAME_SIZE] { return CPROCESS_ACCESS::collision_name(p); }
inline int32_t& collision_cursor(CPROCESS* p) { return CPROCESS_ACCESS::collision_cursor(p); }
inline char (&lookup_name(CPROCESS* p))[LOOKUP_NAME_SIZE] { return CPROCESS_ACCESS::lookup_name(p); }
inline int32_t& lookup_cursor(CPROCESS* p) { return CPROCESS_ACCESS::lookup_cursor(p); }

// The slot index of the process whose body is running; -1 outside the pass.
extern int32_t current_index;

void link_to_father(CPROCESS* p);
void unlink_from_tree(CPROCESS* p);

// ---------------------------------------------------------------------------
// Process table and spawn list: built before main, emptied at static teardown.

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
// Drawing processes: the render pass and the drawing geometry

// Which fields draw_process reads.
enum DRAW_MODE {
    DRAW_CURRENT = 0,   // the current fields
    DRAW_PREVIOUS = 1,  // the previous-frame copies: the process as last drawn
    DRAW_EFFECT = 3,    // the current fields, centred in the effect buffer
};

void render_processes();
void draw_process(CPROCESS* p, BITMAP* target, int mode, int origin_x, int origin_y);
void update_draw_geometry(CPROCESS* p);
void ensure_effect_buffer(CPROCESS* p);
void draw_translucent(CPROCESS* p, BITMAP* source, BITMAP* target);

// ---------------------------------------------------------------------------
// Frame points and the execute pass

void frame_point(CPROCESS* p);
void on_resume(CPROCESS* p);
void execute_pass();

// ---------------------------------------------------------------------------
// Queries over the spawn list

bool type_matches(const CPROCESS* p, const char* t, int exact);
CPROCESS* find_spawned(const char* t, int exact);
void signal_spawned(const char* t, int32_t code, int exact);

// The one process that runs while the others are held; none when none is.
extern CPROCESS* process_hold_keeper;
