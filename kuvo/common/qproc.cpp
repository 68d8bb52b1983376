// Moves work items pushed from any thread onto the loop thread. Push appends under the mutex and
// wakes the async handle. The async callback splices the whole queue out under the lock and hands
// each item to process_cb outside it. When items remain after a drain, the idle handle is started
// so the next loop iteration drains again, and it stops once the queue is seen empty. Closing
// closes both handles, and the second close callback does one last drain, then destroys the mutex
// and calls close_cb.
#define KUVO_SOURCE "common/qproc"

#include "kuvo/common/qproc.h"

#include "kuvo/common/log.h"

// The mutex is held only for the splice, so process_cb may push to this same processor without
// deadlock; items it pushes land in qproc->queue, not in local.
static void qproc__drain(uv_qproc_t* qproc) {
  kuvo_queue_t local;
  uv_mutex_lock(&qproc->mutex);
  kuvo_queue_move(&qproc->queue, &local);
  uv_mutex_unlock(&qproc->mutex);

  while (!kuvo_queue_empty(&local)) {
    kuvo_queue_t* link = kuvo_queue_head(&local);
    kuvo_queue_remove(link);
    qproc->process_cb(qproc, KUVO_QUEUE_DATA(link, uv_qproc_item_t, link));
  }
}

static void qproc__idle_cb(uv_idle_t* handle);

// Items pushed while the callbacks ran are taken on the next loop iteration,
// so that a callback that pushes cannot keep one drain running for ever.
static void qproc__drain_and_rearm(uv_qproc_t* qproc) {
  qproc__drain(qproc);
  // Once closing has begun, the idle handle is not touched again; the final drain in
  // qproc__close_cb takes whatever is left.
  if (uv_is_closing((uv_handle_t*)&qproc->idle)) return;
  uv_mutex_lock(&qproc->mutex);
  if (kuvo_queue_empty(&qproc->queue)) {
    uv_idle_stop(&qproc->idle);
  } else {
    uv_idle_start(&qproc->idle, qproc__idle_cb);
  }
  uv_mutex_unlock(&qproc->mutex);
}

static void qproc__async_cb(uv_async_t* handle) {
  qproc__drain_and_rearm((uv_qproc_t*)handle->data);
}

static void qproc__idle_cb(uv_idle_t* handle) {
  qproc__drain_and_rearm((uv_qproc_t*)handle->data);
}

static void qproc__close_cb(uv_handle_t* handle) {
  uv_qproc_t* qproc = (uv_qproc_t*)handle->data;
  // Both the async and the idle handle close into this callback: the first call only counts
  // (closed_handles becomes 1), and teardown runs only when the count reaches 2.
  if (++qproc->closed_handles < 2) return;
  qproc__drain(qproc);
  uv_mutex_destroy(&qproc->mutex);
  if (qproc->close_cb != NULL) qproc->close_cb(qproc);
}

int uv_qproc_init(uv_loop_t* loop, uv_qproc_t* qproc, uv_qproc_process_cb process_cb) {
  int r;
  r = uv_mutex_init(&qproc->mutex);
  KUVO_ASSERT_EQ(r, 0);
  r = uv_async_init(loop, &qproc->async, qproc__async_cb);
  KUVO_ASSERT_EQ(r, 0);
  qproc->async.data = qproc;
  r = uv_idle_init(loop, &qproc->idle);
  KUVO_ASSERT_EQ(r, 0);
  qproc->idle.data = qproc;
  kuvo_queue_init(&qproc->queue);
  qproc->process_cb = process_cb;
  qproc->close_cb = NULL;
  qproc->closed_handles = 0;
  return 0;
}

int uv_qproc_push(uv_qproc_t* qproc, uv_qproc_item_t* item) {
  kuvo_queue_init(&item->link);
  uv_mutex_lock(&qproc->mutex);
  kuvo_queue_insert_tail(&qproc->queue, &item->link);
  uv_mutex_unlock(&qproc->mutex);
  uv_async_send(&qproc->async);
  return 0;
}

void uv_qproc_close(uv_qproc_t* qproc, uv_qproc_close_cb close_cb) {
  // closed_handles is nonzero once a close callback has run, and uv_is_closing covers the span
  // before that, so a repeated call returns here.
  if (qproc->closed_handles != 0 || uv_is_closing((uv_handle_t*)&qproc->async)) return;
  qproc->close_cb = close_cb;
  uv_close((uv_handle_t*)&qproc->async, qproc__close_cb);
  uv_close((uv_handle_t*)&qproc->idle, qproc__close_cb);
}
