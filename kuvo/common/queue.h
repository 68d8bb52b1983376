#pragma once

// Intrusive circular doubly linked list. A head is a link whose next and prev
// point to itself when the list is empty; members embed a link of their own.

#include <stddef.h>

typedef struct kuvo_queue {
  struct kuvo_queue* next;
  struct kuvo_queue* prev;
} kuvo_queue_t;

#define KUVO_QUEUE_DATA(ptr, type, field) ((type*)((char*)(ptr)-offsetof(type, field)))

static inline void kuvo_queue_init(kuvo_queue_t* q) {
  q->next = q;
  q->prev = q;
}

static inline int kuvo_queue_empty(const kuvo_queue_t* q) { return q->next == q; }

static inline kuvo_queue_t* kuvo_queue_head(const kuvo_queue_t* q) { return q->next; }

static inline void kuvo_queue_insert_tail(kuvo_queue_t* h, kuvo_queue_t* q) {
  q->next = h;
  q->prev = h->prev;
  q->prev->next = q;
  h->prev = q;
}

// Unlinks q and leaves it pointing to itself.
static inline void kuvo_queue_remove(kuvo_queue_t* q) {
  q->prev->next = q->next;
  q->next->prev = q->prev;
  kuvo_queue_init(q);
}

// Moves every member of h to n (whose old contents are discarded), leaving h empty.
static inline void kuvo_queue_move(kuvo_queue_t* h, kuvo_queue_t* n) {
  if (kuvo_queue_empty(h)) {
    kuvo_queue_init(n);
    return;
  }
  n->next = h->next;
  n->prev = h->prev;
  n->next->prev = n;
  n->prev->next = n;
  kuvo_queue_init(h);
}
