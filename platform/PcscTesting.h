// Test seams of the pcsc-lite layer (PcscLite.cpp).
#pragma once
#include <cstdint>

namespace vireo::pcsc {

// The longest a connect keeps its caller waiting, in milliseconds; 0
// restores the default.
void SetConnectLimitForTesting(uint32_t milliseconds);

}  // namespace vireo::pcsc
