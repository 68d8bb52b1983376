// The stored credential record this program carries. It is embedded at build
// time from the deployment's file; tests may install another stored record
// in-process (for instance a short one, to exercise the parse failure).
#ifndef KUVO_SARV_CREDENTIALS_H_
#define KUVO_SARV_CREDENTIALS_H_

#include <stddef.h>

#include "kuvo/sarv/sarv.h"

// Parses the current stored record into out: the result of
// sarv_credentials_read, so SARV_ENOBUFS when the record is too short.
// Any thread.
int sarv_credentials_load(sarv_credentials* out);

// Replaces the stored record with a copy of len bytes of record (at most the
// 192 of the stored form are kept). Any thread.
void sarv_credentials_install(const void* record, size_t len);

// Puts the embedded record back in place.
void sarv_credentials_reset(void);

#endif  // KUVO_SARV_CREDENTIALS_H_
