// The definitions of the families of kinds, each in its own file; the
// table (definition.cpp) lists them by kind.
#pragma once

#include "engine/kernels/kinds/definition.h"

namespace veltrane::kernels::kinds {

extern const Definition kCount, kSum, kAvg, kVar, kStDev, kMin, kMax;  // moments.cpp
extern const Definition kAny, kAll;          // truth.cpp
extern const Definition kMaxConsecutiveTrue;  // runs.cpp
extern const Definition kArgMax, kArgMin;     // extremes.cpp
extern const Definition kMode;                // mode.cpp
extern const Definition kNth;                 // nth.cpp
extern const Definition kValues;              // values.cpp
extern const Definition kAvgTimeBetween;      // gaps.cpp

}  // namespace veltrane::kernels::kinds
