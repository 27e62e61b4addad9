/*
 * The runtime's public header, built only on cstdint and base's public header.
 */
#pragma once
#include <cstdint>

#include "base/base.h"
int32_t runtime_value();
