#include "engine/partial_aggregates/last.h"

// Last shares every operation with First (first.cpp).
