/*
 * Reuses released buffers through a free list that is threaded through each buffer's link and
 * capped at KUVO_DATABUF_POOL_MAX. The pool sets itself up lazily on the first alloc or free, and
 * frees its pooled buffers at exit.
 */
#include "kuvo/common/databuf.h"

#include <stdlib.h>
#include <string.h>

static struct {
  kuvo_queue_t free_list;
  uint32_t count;
  int ready;
} databuf_pool;

static void databuf__pool_release(void) {
  while (!kuvo_queue_empty(&databuf_pool.free_list)) {
    kuvo_queue_t* link = kuvo_queue_head(&databuf_pool.free_list);
    kuvo_queue_remove(link);
    free(KUVO_QUEUE_DATA(link, databuf, link));
  }
  databuf_pool.count = 0;
}

static void databuf__pool_setup(void) {
  if (databuf_pool.ready) return;
  kuvo_queue_init(&databuf_pool.free_list);
  databuf_pool.count = 0;
  databuf_pool.ready = 1;
  atexit(databuf__pool_release);
}

databuf* kuvo_databuf_new(void) {
  databuf* buf = (databuf*)calloc(1, sizeof(databuf));
  if (buf != NULL) kuvo_queue_init(&buf->link);
  return buf;
}

databuf* kuvo_databuf_alloc(void) {
  databuf__pool_setup();
  if (kuvo_queue_empty(&databuf_pool.free_list)) return kuvo_databuf_new();
  kuvo_queue_t* link = kuvo_queue_head(&databuf_pool.free_list);
  kuvo_queue_remove(link);
  databuf_pool.count--;
  databuf* buf = KUVO_QUEUE_DATA(link, databuf, link);
  // The memset also clears link, so link is reinitialised to be self-linked.
  memset(buf, 0, sizeof(*buf));
  kuvo_queue_init(&buf->link);
  return buf;
}

void kuvo_databuf_free(databuf* buf) {
  if (buf == NULL) return;
  databuf__pool_setup();
  // Once the pool holds 1024 buffers, the 1025th released buffer goes back to the heap.
  if (databuf_pool.count >= KUVO_DATABUF_POOL_MAX) {
    free(buf);
    return;
  }
  kuvo_queue_insert_tail(&databuf_pool.free_list, &buf->link);
  databuf_pool.count++;
}

uint32_t kuvo_databuf_pool_count(void) { return databuf_pool.count; }
