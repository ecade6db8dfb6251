/*
 * Builds the single error that interrupted computations return to their callers.
 */
#include "engine/platform/interrupt.h"

namespace veltrane::platform {

// Every call returns the same "Interrupted" message.
Error interrupted() { return Error("Interrupted"); }

}  // namespace veltrane::platform
