#include "runtime/vexo.h"
#include "runtime/runtime_\
local.h"
int play() { return runtime_value(); }
