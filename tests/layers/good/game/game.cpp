#include "runtime/vexo.h"
// #include "runtime/runtime_local.h" in a comment is not an include.
#if 0
#include "runtime/runtime_local.h"
#include <allegro.h>
#endif
int play() { return runtime_value() + base_value(); }
