#pragma once

// Queue processor: carries work items from any thread into one event loop.
// Producers push; the loop thread takes the whole queue in one splice and hands
// each item, in arrival order, to the process callback, which owns it from then on.

#include <stdint.h>
#include <uv.h>

#include "kuvo/common/queue.h"

// Every work item begins with this header; `self` points to the item itself.
typedef struct uv_qproc_item {
  kuvo_queue_t link;
  void* self;
} uv_qproc_item_t;

typedef struct uv_qproc uv_qproc_t;
typedef void (*uv_qproc_process_cb)(uv_qproc_t* qproc, uv_qproc_item_t* item);
typedef void (*uv_qproc_close_cb)(uv_qproc_t* qproc);

struct uv_qproc {
  uv_async_t async;
  uv_idle_t idle;
  uv_mutex_t mutex;
  uv_qproc_process_cb process_cb;
  uv_qproc_close_cb close_cb;
  int32_t closed_handles;
  kuvo_queue_t queue;  // guarded by mutex
};

// Loop thread, before the loop runs. Failures are fatal.
int uv_qproc_init(uv_loop_t* loop, uv_qproc_t* qproc, uv_qproc_process_cb process_cb);

// Any thread, until closing has begun. Takes ownership of the item.
int uv_qproc_push(uv_qproc_t* qproc, uv_qproc_item_t* item);

// Loop thread. Items still queued are delivered by a final drain after both
// handles have closed, then close_cb (may be NULL) runs. Repeated calls do nothing.
void uv_qproc_close(uv_qproc_t* qproc, uv_qproc_close_cb close_cb);
