/*
 * Both hooks start null, so base_value gives 2 until base_hook is set, then 1.
 */
#include "base/base_local.h"
void (*base_hook)() = nullptr;
void (*other_hook)() = nullptr;
int base_secret() { return 2; }
int base_value() { return base_hook ? 1 : base_secret(); }
