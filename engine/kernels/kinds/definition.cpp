#include "engine/kernels/kinds/definition.h"

#include "engine/kernels/kinds/families.h"

namespace veltrane::kernels::kinds {

const Definition* definition(K k) {
  switch (k) {
    case K::Count: return &kCount;
    case K::Sum: return &kSum;
    case K::Avg: return &kAvg;
    case K::Var: return &kVar;
    case K::StDev: return &kStDev;
    case K::Min: return &kMin;
    case K::Max: return &kMax;
    case K::Any: return &kAny;
    case K::All: return &kAll;
    case K::MaxConsecutiveTrue: return &kMaxConsecutiveTrue;
    case K::ArgMax: return &kArgMax;
    case K::ArgMin: return &kArgMin;
    case K::Mode: return &kMode;
    case K::Nth: return &kNth;
    case K::Values: return &kValues;
    case K::AvgDaysBetween: return &kAvgTimeBetween;
    default: return nullptr;
  }
}

}  // namespace veltrane::kernels::kinds
