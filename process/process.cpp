// The process object: family tree, registration and type names.
#include "process/process_local.h"

#include <cstdio>
#include <cstring>
#include <exception>

// -1 means no body is running, so register_process gives a new process no father.
int32_t current_index = -1;

// ---------------------------------------------------------------------------
// Family tree

void link_to_father(CPROCESS* p) {
    // A chain ends where a link points back to its own process, so a new process starts as a leaf
    // with no younger sibling.
    p->younger_sibling = p;
    p->child = nullptr;
    CPROCESS* f = p->father;
    if (!f) {
        p->older_sibling = p;
        return;
    }
    // f->child is always the youngest child. For example, after A then B are linked: f->child is
    // B, B's older sibling is A, and A's older link points to A itself.
    if (CPROCESS* c = f->child) {
        p->older_sibling = c;
        c->younger_sibling = p;
    } else {
        p->older_sibling = p;
    }
    f->child = p;
}

void unlink_from_tree(CPROCESS* p) {
    CPROCESS* f = p->father;
    CPROCESS* Y = p->younger_sibling == p ? nullptr : p->younger_sibling;
    CPROCESS* O = p->older_sibling == p ? nullptr : p->older_sibling;

    CPROCESS* cy = p->child;
    CPROCESS* co = nullptr;
    // Each child moves up to f. The loop follows older links until one points to itself, leaving
    // co as the oldest child.
    for (CPROCESS* c = cy; c; c = c->older_sibling == c ? nullptr : c->older_sibling) {
        c->father = f;
        co = c;
    }

    // The children take p's place in the sibling chain. With no younger sibling, p was f->child,
    // so its youngest child now becomes f->child.
    if (cy) {
        if (Y) {
            Y->older_sibling = cy;
            cy->younger_sibling = Y;
        } else if (f) {
            f->child = cy;
        }
        if (O) {
            O->younger_sibling = co;
            co->older_sibling = O;
        }
        return;
    }
    // With no children, Y and O are joined directly, and whichever end is missing becomes a
    // self-link.
    if (Y) Y->older_sibling = O ? O : Y;
    if (O) {
        O->younger_sibling = Y ? Y : O;
        if (!Y && f) f->child = O;
    }
    if (!Y && !O && f) f->child = nullptr;
}

// ---------------------------------------------------------------------------
// Registration

void register_process(CPROCESS* p, const char* type_name) {
    set_process_type_name(p, type_name);
    p->father = current_index >= 0 ? process_table.slots[current_index] : nullptr;
    link_to_father(p);
    // The process joins the table through the spawn list, so it first runs in the next frame.
    spawn_push(p);
}

void register_main_process(CPROCESS* p, const char* type_name) {
    set_process_type_name(p, type_name);
    p->father = nullptr;
    link_to_father(p);
    p->priority = MAIN_PROCESS_PRIORITY;
    add_process(p);
}

const char* process_type_name(const CPROCESS* p) { return p ? p->type_name : nullptr; }

void set_process_type_name(CPROCESS* p, const char* text) {
    if (!p || !text) return;
    // At most TYPE_NAME_SIZE - 1 characters are copied, and the result is always terminated.
    std::snprintf(p->type_name, sizeof p->type_name, "%s", text);
}

// ---------------------------------------------------------------------------
// The body's coroutine

void PROCESS_BODY::promise_type::unhandled_exception() noexcept {
    // A body that throws ends; say so rather than lose the reason.
    const char* what = "unknown exception";
    try {
        // Rethrowing the active exception lets its message be read. An exception not derived from
        // std::exception keeps the default text.
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "process %s ended by an exception: %s\n", self ? self->type_name : "?", what);
    if (self) self->status = STATUS_DEAD;
}

PROCESS_BODY& PROCESS_BODY::operator=(PROCESS_BODY&& o) noexcept {
    if (this != &o) {
        // o is emptied after the move, so only one PROCESS_BODY ever destroys a given frame.
        if (handle) handle.destroy();
        handle = o.handle;
        o.handle = {};
    }
    return *this;
}

PROCESS_BODY::~PROCESS_BODY() {
    if (handle) handle.destroy();
}
