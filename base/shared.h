// The runtime's base layer, used by every subsystem and using none: the
// free-id stack every numbered table hands its ids out with, the sine and
// cosine tables of whole degrees, and opening content files safely.
#pragma once

#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Free-id stack

constexpr int MAX_FREE_IDS = 1024;

struct CID_STACK {
    uint16_t ids[MAX_FREE_IDS];
    int32_t top;
};

void clear_ids(CID_STACK& s);
// Keeps the 1-based id of the slot; a full stack forgets it.
void push_free_id(CID_STACK& s, uint16_t slot_index);
// The last id pushed, or 0 when the stack is empty.
uint16_t pop_free_id(CID_STACK& s);
// Whether the 1-based id is already waiting on the stack.
bool id_is_free(const CID_STACK& s, uint16_t id);

// ---------------------------------------------------------------------------
// Sine and cosine of 0..360 whole degrees, filled before main.

constexpr int ANGLE_TABLE_SIZE = 361;
extern float sin_table[ANGLE_TABLE_SIZE];
extern float cos_table[ANGLE_TABLE_SIZE];

void init_runtime_tables();

// ---------------------------------------------------------------------------
// Content files

// Content files must be regular files: a pipe, a device or a folder in a
// content file's place is refused before it is opened for reading.
bool is_regular_file(const char* path);
// Opens a regular file for reading ("rb"), without blocking; none otherwise.
std::FILE* open_regular_file(const char* path);
// While set, told of every content file opened, with its descriptor at
// offset 0: a replay keeps a hash of what was loaded.
typedef void (*CONTENT_OPEN_HOOK)(const char* path, int fd);
extern CONTENT_OPEN_HOOK content_open_hook;
