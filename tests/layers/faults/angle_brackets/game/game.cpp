/*
 * Includes the runtime's local header in angle brackets; play returns runtime_value.
 */
#include "runtime/vexo.h"
#include <runtime/runtime_local.h>
int play() { return runtime_value(); }
