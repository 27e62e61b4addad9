// For tests, benchmarks and fuzz targets only: the public operations plus the
// runtime's internals (tables, scheduler flags, buffers), the processes'
// bookkeeping (CPROCESS_ACCESS), and the state only tests use: the resets
// that let a test start afresh, the sound log, the sprite cache's switches and
// counters. Neither a game nor a runtime source includes this.
#pragma once

#include "runtime/vexo.h"

#include "base/shared.h"
#include "devices/devices_local.h"
#include "devices/devices_testing.h"
#include "graphics/graphics_local.h"
#include "graphics/graphics_testing.h"
#include "graphics/sprite_cache.h"
#include "process/process_local.h"
#include "runtime/replay_local.h"
#include "runtime/runtime_local.h"
#include "runtime/runtime_testing.h"
#include "screen/screen_local.h"
#include "screen/screen_testing.h"
