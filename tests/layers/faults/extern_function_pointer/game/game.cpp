/*
 * play points base_hook at an empty function, then returns runtime_value.
 */
#include "runtime/vexo.h"
extern void (*base_hook)();
void quiet() {}
int play() {
    base_hook = quiet;
    return runtime_value();
}
