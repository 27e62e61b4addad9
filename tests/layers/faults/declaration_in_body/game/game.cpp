/*
 * play declares base_secret inside its body, then adds it to runtime_value.
 */
#include "runtime/vexo.h"
int play() {
    int base_secret();
    return runtime_value() + base_secret();
}
