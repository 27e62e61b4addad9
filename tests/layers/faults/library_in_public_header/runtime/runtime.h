/*
 * A public runtime header that includes allegro.h and declares runtime_value.
 */
#pragma once
#include <cstdint>
#include <allegro.h>
#include "base/base.h"
int32_t runtime_value();
