// The system's monotonic millisecond clock, whole and as a 32-bit tick counter.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds of CLOCK_MONOTONIC.
uint64_t MonotonicMs();

// Milliseconds of CLOCK_MONOTONIC truncated to 32 bits: it wraps after about
// 49.7 days, so callers compare ticks with unsigned 32-bit differences.
uint32_t TickCount();

}  // namespace platform
