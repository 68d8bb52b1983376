#pragma once

// Fixed-size data buffers. A buffer carries its own write or send request, so
// that a buffer read on one side travels as-is into the write on the other and
// returns to the pool when that write completes. The pool has no lock: only the
// tunnel client's loop thread allocates from it and releases into it.

#include <stdint.h>
#include <uv.h>

#include "kuvo/common/queue.h"

#define KUVO_DATABUF_SIZE 0x10000
#define KUVO_DATABUF_POOL_MAX 1024

enum {
  KUVO_DATABUF_KIND_FRESH = 0,
  KUVO_DATABUF_KIND_UPSTREAM = 1,    // read from the local side, bound for the server
  KUVO_DATABUF_KIND_DOWNSTREAM = 2,  // read from the server, bound for the local side
};

typedef struct databuf {
  union {
    uv_write_t write;
    uv_udp_send_t send;
  } req;
  char data[KUVO_DATABUF_SIZE];
  uint64_t length;
  int32_t kind;
  kuvo_queue_t link;  // pool free list or a channel's waiting queue; self-linked otherwise
} databuf;

// Loop thread: a zero-filled buffer, from the pool when it has one; NULL when
// memory runs out.
databuf* kuvo_databuf_alloc(void);

// Any thread: a fresh zero-filled buffer that never comes from the pool.
databuf* kuvo_databuf_new(void);

// Loop thread: back to the pool, or to the heap once the pool holds
// KUVO_DATABUF_POOL_MAX buffers. NULL is ignored.
void kuvo_databuf_free(databuf* buf);

// Loop thread: the number of buffers the pool holds.
uint32_t kuvo_databuf_pool_count(void);
