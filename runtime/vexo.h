// The runtime's public operations: everything a game may call, one header per
// subsystem. A game includes this header and nothing of the library.
#pragma once

#include "devices/devices.h"
#include "graphics/graphics.h"
#include "process/process.h"
#include "runtime/runtime.h"
#include "screen/screen.h"
