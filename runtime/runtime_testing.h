// Runtime lifecycle, the part only tests use, in the test-support library:
// the reset that lets a test start afresh. Reached through
// runtime/vexo_testing.h.
#pragma once

// Undoes start_runtime_headless and every table, so a test can start afresh.
void reset_runtime_for_tests();
