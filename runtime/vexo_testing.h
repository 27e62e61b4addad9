// For tests, benchmarks and fuzz targets only: the public operations plus the
// runtime's internals (tables, scheduler flags, buffers) and the resets that
// let a test start afresh. A game never includes this.
#pragma once

#include "runtime/vexo.h"

#include "devices/devices_local.h"
#include "graphics/graphics_local.h"
#include "graphics/sprite_cache.h"
#include "process/process_local.h"
#include "runtime/replay_local.h"
#include "runtime/runtime_local.h"
#include "base/shared.h"
#include "screen/screen_local.h"
