// Shared helpers of the test programs.
#pragma once

#include <string>

#include "runtime/vexo_testing.h"

// Starts the runtime without a display (once per test program), resets every
// table and opens a 640 x 480 8-bit mode on memory bitmaps.
void start_headless_runtime_for_tests();

// Steps n frames without waiting or presenting; stops early and returns the
// result when the loop would end.
FRAME_RESULT step_frames(int n);

// A fresh empty folder under the system's temporary folder, removed with
// everything in it when the test program ends.
std::string make_temp_dir(const char* tag);
