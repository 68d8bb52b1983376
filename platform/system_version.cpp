#include "platform/system_version.h"

#include <atomic>

namespace platform {
namespace {
// Both halves in one word so that a reader never sees half of an update.
std::atomic<uint64_t> packedVersion{uint64_t{10} << 32};
}  // namespace

SystemVersion GetSystemVersion() {
  uint64_t packed = packedVersion.load();
  return {static_cast<uint32_t>(packed >> 32), static_cast<uint32_t>(packed)};
}

void SetSystemVersion(SystemVersion version) {
  packedVersion.store(uint64_t{version.major} << 32 | version.minor);
}

}  // namespace platform
