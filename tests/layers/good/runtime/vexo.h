#pragma once
#include "runtime/runtime.h"
