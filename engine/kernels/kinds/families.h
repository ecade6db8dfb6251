// The definitions of the families of kinds, each in its own file: every
// kind of the kind table, as k<kind> (a definition file includes
// this, so that its constants are the ones the table reads).
#pragma once

#include "engine/kernels/kinds/definition.h"

namespace veltrane::kernels::kinds {

#define VELTRANE_DEFINITION_DECLARE(kind, language_name, slides, empty, state, at_dates) \
  extern const Definition k##kind;
VELTRANE_AGGREGATE_KINDS(VELTRANE_DEFINITION_DECLARE)
#undef VELTRANE_DEFINITION_DECLARE

}  // namespace veltrane::kernels::kinds
