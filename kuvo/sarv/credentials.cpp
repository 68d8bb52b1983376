/*
 * Keeps the credential record that sarv_credentials_load parses: the embedded bytes by default, or
 * a copy installed at run time, chosen under one mutex. Install and reset switch which record load
 * sees, and reset also wipes the copy.
 */
#include "kuvo/sarv/credentials.h"

#include <sodium.h>
#include <string.h>

#include <mutex>

// Generated at configure time from the deployment's credential file.
extern const unsigned char sarv__credentials_embedded[SARV_CREDENTIALS_STORED_SIZE];

namespace {

struct StoredRecord {
  std::mutex lock;
  bool installed = false;  // guarded by lock, as are bytes and length
  unsigned char bytes[SARV_CREDENTIALS_STORED_SIZE];
  size_t length = 0;
};

// A function-local static is built on first use, thread-safely since C++11, so the mutex exists
// before any caller locks it.
StoredRecord& sarv__stored() {
  static StoredRecord stored;
  return stored;
}

}  // namespace

int sarv_credentials_load(sarv_credentials* out) {
  StoredRecord& stored = sarv__stored();
  std::lock_guard<std::mutex> guard(stored.lock);
  if (!stored.installed) {
    return sarv_credentials_read(sarv__credentials_embedded, sizeof(sarv__credentials_embedded), out);
  }
  return sarv_credentials_read(stored.bytes, stored.length, out);
}

void sarv_credentials_install(const void* record, size_t len) {
  StoredRecord& stored = sarv__stored();
  std::lock_guard<std::mutex> guard(stored.lock);
  // Longer input is cut to the stored size. Shorter input stays short, so a later load fails with
  // SARV_ENOBUFS.
  stored.length = len < sizeof(stored.bytes) ? len : sizeof(stored.bytes);
  if (stored.length > 0) memcpy(stored.bytes, record, stored.length);
  stored.installed = true;
}

void sarv_credentials_reset(void) {
  StoredRecord& stored = sarv__stored();
  std::lock_guard<std::mutex> guard(stored.lock);
  sodium_memzero(stored.bytes, sizeof(stored.bytes));
  stored.length = 0;
  stored.installed = false;
}
