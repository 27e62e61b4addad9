/*
 * Includes the runtime testing header; runtime_value sums base_value and base_secret.
 */
#include "runtime/runtime_local.h"
#include "runtime/runtime_testing.h"
int32_t runtime_value() { return base_value() + base_secret(); }
