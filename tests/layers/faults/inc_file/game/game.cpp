/*
 * Includes a .inc file from the game folder; play returns runtime_value.
 */
#include "runtime/vexo.h"
#include "game/parts.inc"
int play() { return runtime_value(); }
