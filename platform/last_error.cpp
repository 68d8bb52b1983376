/*
 * Stores one error code per thread, starting at 0 on each thread.
 */
#include "platform/last_error.h"

namespace platform {
namespace {
thread_local uint32_t lastError = 0;
}  // namespace

void SetLastError(uint32_t error) { lastError = error; }

uint32_t LastError() { return lastError; }

}  // namespace platform
