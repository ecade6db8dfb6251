/*
 * Maps each aggregation kind to its constant definition: the kind table's macro expands to one
 * case returning that kind's k-prefixed constant's address.
 */
#include "engine/kernels/kinds/definition.h"

#include "engine/kernels/kinds/families.h"

namespace veltrane::kernels::kinds {

const Definition* definition(K k) {
  switch (k) {
#define VELTRANE_DEFINITION_CASE(kind, language_name, slides, empty, state, at_dates) \
  case K::kind:                                                                   \
    return &k##kind;
    VELTRANE_AGGREGATE_KINDS(VELTRANE_DEFINITION_CASE)
#undef VELTRANE_DEFINITION_CASE
  }
  // Reached only by a value of K outside the table's kinds, since each listed kind returns above.
  internal_failure("aggregate kind out of range");
}

}  // namespace veltrane::kernels::kinds
