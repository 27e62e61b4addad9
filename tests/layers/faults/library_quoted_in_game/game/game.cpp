/*
 * The game includes allegro.h in quotes; play returns runtime_value.
 */
#include "runtime/vexo.h"
#include "allegro.h"
int play() { return runtime_value(); }
