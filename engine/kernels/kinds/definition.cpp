#include "engine/kernels/kinds/definition.h"

#include "engine/kernels/kinds/families.h"

namespace veltrane::kernels::kinds {

const Definition* definition(K k) {
  switch (k) {
#define VELTRANE_DEFINITION_true(kind) return &k##kind;
#define VELTRANE_DEFINITION_false(kind) return nullptr;
#define VELTRANE_DEFINITION_CASE(kind, language_name, slides, empty, state, at_dates, defined) \
  case K::kind:                                                                                 \
    VELTRANE_DEFINITION_##defined(kind)
    VELTRANE_AGGREGATE_KINDS(VELTRANE_DEFINITION_CASE)
#undef VELTRANE_DEFINITION_CASE
#undef VELTRANE_DEFINITION_false
#undef VELTRANE_DEFINITION_true
  }
  internal_failure("aggregate kind out of range");
}

}  // namespace veltrane::kernels::kinds
