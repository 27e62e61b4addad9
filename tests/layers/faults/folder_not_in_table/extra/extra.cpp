/*
 * extra returns base_secret, which it reaches through the runtime's local header.
 */
#include "runtime/runtime_local.h"
int extra() { return base_secret(); }
