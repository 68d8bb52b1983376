// The operating system version as the driver registration sees it.
#pragma once

#include <cstdint>

namespace platform {

struct SystemVersion {
  uint32_t major;
  uint32_t minor;
};

// 10.0 unless a test set another version.
SystemVersion GetSystemVersion();
// Lets tests exercise the older-system branch of the driver registration.
void SetSystemVersion(SystemVersion version);

}  // namespace platform
