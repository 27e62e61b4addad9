// The base layer: free-id stacks, the sine and cosine tables, content files.
#include "base/shared.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

float sin_table[ANGLE_TABLE_SIZE];
float cos_table[ANGLE_TABLE_SIZE];

// ---------------------------------------------------------------------------
// Free-id stack

void clear_ids(CID_STACK& s) { s.top = 0; }

void push_free_id(CID_STACK& s, uint16_t slot_index) {
    if (s.top < MAX_FREE_IDS) s.ids[s.top++] = uint16_t(slot_index + 1);
}

uint16_t pop_free_id(CID_STACK& s) {
    if (s.top < 1) return 0;
    return s.ids[--s.top];
}

bool id_is_free(const CID_STACK& s, uint16_t id) {
    for (int32_t i = 0; i < s.top; ++i)
        if (s.ids[i] == id) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Maths tables

void init_runtime_tables() {
    for (int i = 0; i < ANGLE_TABLE_SIZE; ++i) {
        long double angle = i * 3.141592653589793L / 180.0L;
        sin_table[i] = float(std::sin(angle));
        cos_table[i] = float(std::cos(angle));
    }
}

// ---------------------------------------------------------------------------
// Content files

bool is_regular_file(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Looked at before opening, so no device is opened at all; then opened
// without blocking and looked at again, so a named pipe put in the file's
// place in between fails instead of waiting for a writer forever.
CONTENT_OPEN_HOOK content_open_hook = nullptr;

std::FILE* open_regular_file(const char* path) {
    if (!is_regular_file(path)) return nullptr;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    FILE* f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : nullptr;
    if (!f) close(fd);
    if (f && content_open_hook) content_open_hook(path, fd);
    return f;
}
