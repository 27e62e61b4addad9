#pragma once
#include "runtime/runtime.h"
#include "base/base_local.h"
