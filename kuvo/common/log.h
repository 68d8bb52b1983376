#pragma once

// Log lines and fatal checks of the tunnel library. Each source file defines
// KUVO_SOURCE (its name inside kuvo/, e.g. "client/client") before including
// this header, so that every line names the module and the statement's line.

#include <stdio.h>
#include <stdlib.h>

#define KUVO_LOG_ERROR(fmt, ...) \
  fprintf(stderr, "[ERROR] (%s:%d) " fmt, KUVO_SOURCE, __LINE__, ##__VA_ARGS__)

#define KUVO_LOG_WARN(fmt, ...) \
  fprintf(stderr, "[WARN] (%s:%d) " fmt, KUVO_SOURCE, __LINE__, ##__VA_ARGS__)

#define KUVO_ASSERT_TEXT(cond, text)                                                    \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      fprintf(stderr, "Assertion failed in %s: %s on line %d: %s\n", KUVO_SOURCE, __func__, \
              __LINE__, text);                                                          \
      abort();                                                                          \
    }                                                                                   \
  } while (0)

#define KUVO_ASSERT(cond) KUVO_ASSERT_TEXT(cond, #cond)
#define KUVO_ASSERT_EQ(a, b) KUVO_ASSERT_TEXT((a) == (b), "(" #a ") == (" #b ")")
#define KUVO_ASSERT_NE(a, b) KUVO_ASSERT_TEXT((a) != (b), "(" #a ") != (" #b ")")
