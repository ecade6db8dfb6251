#include "engine/partial_aggregates/maximum.h"

// Maximum shares every operation with Minimum (minimum.cpp).
