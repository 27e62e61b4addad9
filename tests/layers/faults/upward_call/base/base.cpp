/*
 * While base_hook is set, base_value calls runtime_value through a declaration in its body;
 * otherwise it returns base_secret's 2.
 */
#include "base/base_local.h"
void (*base_hook)() = nullptr;
void (*other_hook)() = nullptr;
int base_secret() { return 2; }
int base_value() {
    int runtime_value();
    return base_hook ? runtime_value() : base_secret();
}
