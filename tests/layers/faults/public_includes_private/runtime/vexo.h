#pragma once
#include "runtime/runtime.h"
#include "runtime/runtime_local.h"
