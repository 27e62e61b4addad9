/*
 * Declares base_secret and two hook pointers, including base's and the runtime's headers.
 */
#pragma once
#include "base/base.h"
#include "runtime/vexo.h"
int base_secret();
extern void (*base_hook)();
extern void (*other_hook)();
