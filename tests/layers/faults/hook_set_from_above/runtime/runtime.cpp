/*
 * runtime_value points both hooks at an empty function, then sums base_value and base_secret.
 */
#include "runtime/runtime_local.h"
namespace {
void on_base() {}
}  // namespace
int32_t runtime_value() {
    base_hook = on_base;
    other_hook = on_base;
    return base_value() + base_secret();
}
