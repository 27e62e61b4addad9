// The process table with its z and priority lists, and the spawn list.
#include <cstring>

#include "process/process_local.h"

// Every process in play is owned by this table; the z and priority lists link its slots by index,
// with -1 ending a list.
CPROCESS_TABLE process_table;
CSPAWN_LIST spawn_list;

namespace {

CPROCESS_TABLE& T = process_table;

// Processes in these two coordinate spaces are skipped by the render pass, so their place in the z
// order does not affect drawing.
bool never_drawn(const CPROCESS* p) { return p->coord_space == COORD_HIDDEN || p->coord_space == COORD_HIDDEN_FIXED; }

// Inserts `slot` in front of the first slot whose key is <= key. With
// skip_hidden, slots of processes never drawn do not stop the walk.
void insert_sorted(int16_t& head, int16_t* next, const int32_t* keys, int16_t slot, int32_t key,
                   bool skip_hidden) {
    // The walk keeps the list in descending key order and puts the new slot ahead of any equal
    // keys. For keys 5, 3, 2 and key 3 it lands between 5 and 3; with skip_hidden and the 3
    // hidden, it lands between 3 and 2 instead.
    int16_t prev = -1;
    int16_t s = head;
    while (s != -1) {
        CPROCESS* q = T.slots[s];
        bool hidden = skip_hidden && never_drawn(q);
        if (!hidden && keys[s] <= key) break;
        prev = s;
        s = next[s];
    }
    next[slot] = s;
    if (prev == -1)
        head = slot;
    else
        next[prev] = slot;
}

// Returns false when the slot is not on the list, which leaves the list unchanged.
bool unlink_slot(int16_t& head, int16_t* next, int16_t slot) {
    int16_t prev = -1;
    for (int16_t s = head; s != -1; prev = s, s = next[s]) {
        if (s != slot) continue;
        if (prev == -1)
            head = next[s];
        else
            next[prev] = next[s];
        // The removed slot's link is reset so a later insert starts from a clean state.
        next[s] = -1;
        return true;
    }
    return false;
}

void destroy(CPROCESS* p) { delete p; }

}  // namespace

void init_process_table() {
    T.slot_count = 0;
    T.live_count = 0;
    clear_ids(T.free_slots);
    T.z_head = T.snapshot_head = T.priority_head = -1;
}

int32_t process_slot(const CPROCESS* p) {
    // A pointer counts as being in the table only when its recorded slot holds that same pointer;
    // otherwise the result is -1.
    if (!p || T.slot_count <= 0) return -1;
    int32_t s = table_slot(p);
    if (s < 0 || s >= T.slot_count || T.slots[s] != p) return -1;
    return s;
}

void add_process(CPROCESS* p) {
    if (!p) return;
    // At capacity the new process is freed at once rather than queued.
    if (T.live_count >= MAX_PROCESSES) {
        unlink_from_tree(p);
        destroy(p);
        return;
    }
    T.live_count += 1;
    int16_t slot;
    if (uint16_t id = pop_free_id(T.free_slots))
        slot = int16_t(id - 1);
    else
        slot = int16_t(T.slot_count++);
    T.slots[slot] = p;
    table_slot(p) = slot;
    // The keys are stored per slot, so the list order follows the values at insertion even after
    // the process changes its z or priority.
    T.z_key[slot] = p->z;
    T.priority_key[slot] = p->priority;
    insert_sorted(T.z_head, T.z_next, T.z_key, slot, p->z, true);
    insert_sorted(T.priority_head, T.priority_next, T.priority_key, slot, p->priority, false);
}

void remove_process(CPROCESS* p) {
    // Both lists are unlinked before the process is freed. The slot is nulled, so a snapshot walk
    // that still reaches it sees null and skips it.
    int32_t slot = process_slot(p);
    if (slot < 0) return;
    unlink_slot(T.z_head, T.z_next, int16_t(slot));
    unlink_slot(T.priority_head, T.priority_next, int16_t(slot));
    unlink_from_tree(p);
    destroy(p);
    T.slots[slot] = nullptr;
    push_free_id(T.free_slots, uint16_t(slot));
    T.live_count -= 1;
}

void resort_z(CPROCESS* p) {
    int32_t slot = process_slot(p);
    if (slot < 0) return;
    unlink_slot(T.z_head, T.z_next, int16_t(slot));
    T.z_key[slot] = p->z;
    insert_sorted(T.z_head, T.z_next, T.z_key, int16_t(slot), p->z, false);
}

void resort_priority(CPROCESS* p) {
    int32_t slot = process_slot(p);
    if (slot < 0) return;
    // Only a slot that is already on the priority list is moved.
    if (!unlink_slot(T.priority_head, T.priority_next, int16_t(slot))) return;
    T.priority_key[slot] = p->priority;
    insert_sorted(T.priority_head, T.priority_next, T.priority_key, int16_t(slot), p->priority, false);
}

void take_z_snapshot() {
    // The render and reorder passes walk this copy. Later inserts and removals rewrite z_next, but
    // they leave the copy untouched.
    std::memcpy(T.snapshot_key, T.z_key, sizeof T.z_key);
    std::memcpy(T.snapshot_next, T.z_next, sizeof T.z_next);
    T.snapshot_head = T.z_head;
}

void destroy_all_processes() {
    // This frees every process linked into the z list; the priority list holds the same slots.
    for (int16_t s = T.z_head; s != -1;) {
        int16_t next = T.z_next[s];
        destroy(T.slots[s]);
        T.slots[s] = nullptr;
        s = next;
    }
    T.z_head = T.priority_head = T.snapshot_head = -1;
    T.live_count = 0;
}

// ---------------------------------------------------------------------------
// Spawn list

void init_spawn_list() {
    spawn_list.spawn_count = 0;
    spawn_list.found_process = nullptr;
    spawn_list.found_index = -1;
    spawn_list.overflow_head = nullptr;
}

void spawn_push(CPROCESS* p) {
    if (!p) return;
    // Once the array is full, further spawns are chained onto a linked overflow list, newest
    // first.
    if (spawn_list.spawn_count < MAX_PROCESSES) {
        spawn_list.spawned[spawn_list.spawn_count++] = p;
        return;
    }
    overflow_next(p) = spawn_list.overflow_head;
    spawn_list.overflow_head = p;
}

CPROCESS* spawn_pop() {
    if (spawn_list.spawn_count < 1) return nullptr;
    // The array is taken from its end, so processes are added in the reverse of their spawn order.
    return spawn_list.spawned[--spawn_list.spawn_count];
}

void discard_overflow() {
    while (CPROCESS* p = spawn_list.overflow_head) {
        spawn_list.overflow_head = overflow_next(p);
        unlink_from_tree(p);
        destroy(p);
    }
}

// Returns how many entries were walked, null ones included.
int32_t destroy_spawned() {
    int32_t walked = spawn_list.spawn_count;
    for (int32_t i = 0; i < walked; ++i) {
        if (CPROCESS* p = spawn_list.spawned[i]) {
            unlink_from_tree(p);
            destroy(p);
            spawn_list.spawned[i] = nullptr;
        }
    }
    spawn_list.spawn_count = 0;
    return walked;
}

void destroy_spawn_list() {
    while (CPROCESS* p = spawn_list.overflow_head) {
        spawn_list.overflow_head = overflow_next(p);
        destroy(p);
    }
    for (int32_t i = 0; i < spawn_list.spawn_count; ++i) destroy(spawn_list.spawned[i]);
    spawn_list.spawn_count = 0;
}

// ---------------------------------------------------------------------------
// Passes

void spawn_pass() {
    if (spawn_list.spawn_count == 0) return;
    // The overflow list is dropped before the queued processes are added, so processes past the
    // array's capacity never reach the table.
    discard_overflow();
    while (CPROCESS* p = spawn_pop()) add_process(p);
    // The snapshot is retaken so the next walk includes the newly added processes.
    take_z_snapshot();
}

void reorder_pass() {
    // The walk follows the snapshot, since removing or resorting a process rewrites the live z
    // links.
    for (int16_t s = T.snapshot_head; s != -1; s = T.snapshot_next[s]) {
        CPROCESS* p = T.slots[s];
        if (!p) continue;
        if (p->status == STATUS_DEAD) {
            remove_process(p);
            continue;
        }
        if (p->z != p->prev_z) {
            if (!never_drawn(p)) resort_z(p);
            // The flag is set even for processes that are never drawn, whose z slot stays where it
            // was.
            run_flags(p) |= Z_APPLIED;
        }
        if (p->priority != p->prev_priority) {
            resort_priority(p);
            run_flags(p) |= PRIORITY_APPLIED;
        }
    }
}
