// The definitions of the families of kinds, each in its own file: every
// kind the kind table marks defined, as k<kind> (a definition file includes
// this, so that its constants are the ones the table reads).
#pragma once

#include "engine/kernels/kinds/definition.h"

namespace veltrane::kernels::kinds {

#define VELTRANE_DEFINITION_true(kind) extern const Definition k##kind;
#define VELTRANE_DEFINITION_false(kind)
#define VELTRANE_DEFINITION_DECLARE(kind, language_name, slides, empty, state, at_dates, defined) \
  VELTRANE_DEFINITION_##defined(kind)
VELTRANE_AGGREGATE_KINDS(VELTRANE_DEFINITION_DECLARE)
#undef VELTRANE_DEFINITION_DECLARE
#undef VELTRANE_DEFINITION_false
#undef VELTRANE_DEFINITION_true

}  // namespace veltrane::kernels::kinds
