/*
 * The runtime's local header is named through a macro; play returns runtime_value.
 */
#include "runtime/vexo.h"
#define PRIVATE_PART "runtime/runtime_local.h"
#include PRIVATE_PART
int play() { return runtime_value(); }
