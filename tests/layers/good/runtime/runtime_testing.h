/*
 * Declares reset_runtime_for_tests, with no includes and nothing else.
 */
#pragma once
void reset_runtime_for_tests();
