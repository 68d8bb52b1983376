// The calling thread's last error, for operations whose contract reports a
// failure reason that way instead of through their result.
#pragma once

#include <cstdint>

namespace platform {

constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;

void SetLastError(uint32_t error);
uint32_t LastError();

}  // namespace platform
