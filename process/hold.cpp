// Holding processes: while held, every process but one keeps its place, its
// picture and its frame debt, and its body is not run. A program pauses
// itself this way and resumes exactly where it stopped.
#include "process/process_local.h"

CPROCESS* process_hold_keeper = nullptr;

void hold_processes(CPROCESS* keeper) { process_hold_keeper = keeper; }

void release_processes() { process_hold_keeper = nullptr; }

bool process_held(const CPROCESS* p) { return process_hold_keeper && p != process_hold_keeper; }
