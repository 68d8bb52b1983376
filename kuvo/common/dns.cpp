#include "kuvo/common/dns.h"

#include <netinet/in.h>
#include <string.h>
#include <uv.h>

static uint16_t dns__u16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }

static uint32_t dns__u32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Label kinds, RFC 1035 section 4.1.4: the top two bits of a length byte.
//   00 len(6)          a label of len bytes follows (len 0 ends the name)
//   11 offset(14)      pointer: the rest of the name is at offset from the
//                      start of the message
//   01, 10             reserved, rejected
// Every byte walked (labels and pointers) is added to a running total that may
// not exceed the message length, which ends any pointer loop.
size_t kuvo_dns_name_parse(const uint8_t* msg, size_t len, size_t offset, char* out,
                           size_t capacity) {
  if (capacity == 0) return 0;
  out[0] = '\0';
  if (offset >= len) return 0;

  const uint8_t* const start = msg + offset;
  const uint8_t* const end = msg + len;
  const uint8_t* q = start;
  size_t written = 0;
  size_t total = 0;
  size_t consumed = 0;  // set once, at the first pointer or the end of name

  for (;;) {
    uint8_t b = *q;
    switch (b & 0xC0) {
      case 0x00:
        q++;
        if (b == 0) {
          if (written >= capacity) return 0;
          out[written] = '\0';
          if (consumed == 0) consumed = (size_t)(q - start);
          return consumed;
        }
        // At least one byte (the next length or the terminator) must follow.
        if ((size_t)(end - q) <= b) return 0;
        if (written + b + 1 >= capacity) return 0;
        // The name is matched as text: a zero byte would cut it short and a
        // dot would fake a label boundary, so a query for "bank.example\0.x"
        // could pass for "bank.example". Such names are refused.
        if (memchr(q, '\0', b) != NULL || memchr(q, '.', b) != NULL) return 0;
        if (written > 0) out[written++] = '.';
        memcpy(out + written, q, b);
        written += b;
        out[written] = '\0';
        total += (size_t)b + 1;
        q += b;
        break;
      case 0xC0: {
        if (end - q < 2) return 0;
        if (consumed == 0) consumed = (size_t)(q + 2 - start);
        total += 2;
        if (total > len) return 0;
        size_t target = ((size_t)(b & 0x3F) << 8) | q[1];
        if (target >= len) return 0;
        q = msg + target;
        break;
      }
      default:
        return 0;
    }
  }
}

int kuvo_dns_header_parse(const uint8_t* msg, size_t len, kuvo_dns_header_t* header) {
  if (len < KUVO_DNS_HEADER_SIZE) return UV_ENOBUFS;
  memcpy(header->bytes, msg, KUVO_DNS_HEADER_SIZE);
  return KUVO_DNS_HEADER_SIZE;
}

int kuvo_dns_header_get(const kuvo_dns_header_t* header, uint8_t* rcode, uint16_t* ancount) {
  *rcode = header->bytes[3] & 0x0F;
  *ancount = dns__u16(header->bytes + 6);
  return 0;
}

// A name followed by a fixed part of fixed_size bytes at offset. Returns the
// total size, UV_EINVAL or UV_ENOBUFS.
static int dns__name_and_fixed(const uint8_t* msg, size_t len, size_t offset, char* name,
                               size_t capacity, uint8_t* fixed, size_t fixed_size) {
  size_t n = kuvo_dns_name_parse(msg, len, offset, name, capacity);
  if (n == 0) return UV_EINVAL;
  if (len - offset - n < fixed_size) return UV_ENOBUFS;
  memcpy(fixed, msg + offset + n, fixed_size);
  return (int)(n + fixed_size);
}

int kuvo_dns_question_parse(const uint8_t* msg, size_t len, char* name, size_t capacity,
                            kuvo_dns_question_t* fixed) {
  return dns__name_and_fixed(msg, len, KUVO_DNS_HEADER_SIZE, name, capacity, fixed->bytes,
                             sizeof(fixed->bytes));
}

int kuvo_dns_question_get(const kuvo_dns_question_t* fixed, uint16_t* type, uint16_t* klass) {
  *type = dns__u16(fixed->bytes);
  *klass = dns__u16(fixed->bytes + 2);
  return 0;
}

int kuvo_dns_record_parse(const uint8_t* msg, size_t len, size_t offset, char* name,
                          size_t capacity, kuvo_dns_record_t* fixed) {
  return dns__name_and_fixed(msg, len, offset, name, capacity, fixed->bytes,
                             sizeof(fixed->bytes));
}

int kuvo_dns_record_get(const kuvo_dns_record_t* fixed, uint16_t* type, uint16_t* klass,
                        uint32_t* ttl, uint16_t* data_length) {
  *type = dns__u16(fixed->bytes);
  *klass = dns__u16(fixed->bytes + 2);
  *ttl = dns__u32(fixed->bytes + 4);
  *data_length = dns__u16(fixed->bytes + 8);
  return 0;
}

// Fills address from an A or AAAA record's data; UV_EINVAL when the data
// length does not match the type.
static int dns__record_address(uint16_t type, const uint8_t* data, uint16_t data_length,
                               struct sockaddr_storage* address) {
  memset(address, 0, sizeof(*address));
  if (type == KUVO_DNS_TYPE_A) {
    if (data_length != 4) return UV_EINVAL;
    struct sockaddr_in* in = (struct sockaddr_in*)address;
    in->sin_family = AF_INET;
    memcpy(&in->sin_addr, data, 4);
    return 0;
  }
  if (data_length != 16) return UV_EINVAL;
  struct sockaddr_in6* in6 = (struct sockaddr_in6*)address;
  in6->sin6_family = AF_INET6;
  memcpy(&in6->sin6_addr, data, 16);
  return 0;
}

static int dns__fail(kuvo_dns_walk_step_t* failed, kuvo_dns_walk_step_t step, int r) {
  *failed = step;
  return r;
}

int kuvo_dns_answer_walk(const uint8_t* msg, size_t len, kuvo_dns_address_cb cb, void* arg,
                         kuvo_dns_walk_step_t* failed) {
  *failed = KUVO_DNS_WALK_NONE;
  kuvo_dns_header_t header;
  int r = kuvo_dns_header_parse(msg, len, &header);
  if (r < 0) return dns__fail(failed, KUVO_DNS_WALK_HEADER, r);
  uint8_t rcode;
  uint16_t ancount;
  kuvo_dns_header_get(&header, &rcode, &ancount);
  if (rcode != 0 || ancount == 0) return 0;

  char query_name[KUVO_DNS_NAME_CAPACITY];
  kuvo_dns_question_t question;
  r = kuvo_dns_question_parse(msg, len, query_name, sizeof(query_name), &question);
  if (r < 0) return dns__fail(failed, KUVO_DNS_WALK_QUESTION, r);

  size_t offset = KUVO_DNS_HEADER_SIZE + (size_t)r;
  for (uint16_t i = 0; i < ancount; i++) {
    char record_name[KUVO_DNS_NAME_CAPACITY];
    kuvo_dns_record_t record;
    r = kuvo_dns_record_parse(msg, len, offset, record_name, sizeof(record_name), &record);
    if (r < 0) return dns__fail(failed, KUVO_DNS_WALK_RECORD, r);
    uint16_t type, klass, data_length;
    uint32_t ttl;
    kuvo_dns_record_get(&record, &type, &klass, &ttl, &data_length);
    size_t data_offset = offset + (size_t)r;
    if (len - data_offset < data_length) return dns__fail(failed, KUVO_DNS_WALK_RECORD, UV_EINVAL);
    if (type == KUVO_DNS_TYPE_A || type == KUVO_DNS_TYPE_AAAA) {
      struct sockaddr_storage address;
      r = dns__record_address(type, msg + data_offset, data_length, &address);
      if (r < 0) return dns__fail(failed, KUVO_DNS_WALK_RECORD, r);
      cb(arg, query_name, record_name, type, klass, ttl, (const struct sockaddr*)&address);
    }
    offset = data_offset + data_length;
  }
  return 0;
}
