// The runtime's static objects, defined in one place so that they are built in
// a fixed order before main and torn down in the reverse order after it.
#include "graphics/graphics_local.h"
#include "process/process_local.h"
#include "runtime/runtime_local.h"

// 1. The resource registry (base/registry.cpp) needs no construction: all
// zero is empty.

namespace {
// 2 and 3. The spawn list and the process table.
struct PROCESS_TABLES_INIT {
    PROCESS_TABLES_INIT() {
        init_spawn_list();
        init_process_table();
    }
} process_tables_init;
}  // namespace

// 4. The runtime object, whose construction fills the maths tables.
CRUNTIME runtime;

namespace {
// Built last, so destroyed first: processes still alive when main returns are
// destroyed without running again. Neither step touches the library.
struct PROCESS_TEARDOWN {
    ~PROCESS_TEARDOWN() {
        destroy_all_processes();
        destroy_spawn_list();
    }
} process_teardown;
}  // namespace
