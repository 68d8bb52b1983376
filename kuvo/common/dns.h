#pragma once

// Allocation-free reader of DNS messages (RFC 1035 wire format): the 12-byte
// header, the first question and the answer records. Pure functions over
// caller memory; the message is never written. Failures are libuv codes:
// UV_EINVAL when a name cannot be decoded or a record is malformed, UV_ENOBUFS
// when the message is too short for a fixed part.

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#define KUVO_DNS_HEADER_SIZE 12
#define KUVO_DNS_NAME_CAPACITY 256
#define KUVO_DNS_TYPE_A 1
#define KUVO_DNS_TYPE_AAAA 28

// Fixed parts, kept as the raw network-order bytes of the message.
typedef struct kuvo_dns_header {
  uint8_t bytes[KUVO_DNS_HEADER_SIZE];  // ID, flags, QDCOUNT, ANCOUNT, NSCOUNT, ARCOUNT
} kuvo_dns_header_t;

typedef struct kuvo_dns_question {
  uint8_t bytes[4];  // type, class
} kuvo_dns_question_t;

typedef struct kuvo_dns_record {
  uint8_t bytes[10];  // type, class, TTL, data length
} kuvo_dns_record_t;

// Decodes the name at offset into dotted text ("" for the root). Returns the
// number of message bytes the name takes at offset (> 0), or 0 on failure.
size_t kuvo_dns_name_parse(const uint8_t* msg, size_t len, size_t offset, char* out,
                           size_t capacity);

// Returns 12, or UV_ENOBUFS when len < 12.
int kuvo_dns_header_parse(const uint8_t* msg, size_t len, kuvo_dns_header_t* header);
int kuvo_dns_header_get(const kuvo_dns_header_t* header, uint8_t* rcode, uint16_t* ancount);

// The question at offset 12. Returns its size (name + 4), UV_EINVAL or UV_ENOBUFS.
int kuvo_dns_question_parse(const uint8_t* msg, size_t len, char* name, size_t capacity,
                            kuvo_dns_question_t* fixed);
int kuvo_dns_question_get(const kuvo_dns_question_t* fixed, uint16_t* type, uint16_t* klass);

// The record at offset. Returns the offset of its data relative to offset
// (name + 10), UV_EINVAL or UV_ENOBUFS.
int kuvo_dns_record_parse(const uint8_t* msg, size_t len, size_t offset, char* name,
                          size_t capacity, kuvo_dns_record_t* fixed);
int kuvo_dns_record_get(const kuvo_dns_record_t* fixed, uint16_t* type, uint16_t* klass,
                        uint32_t* ttl, uint16_t* data_length);

// Which part of a response could not be read.
typedef enum kuvo_dns_walk_step {
  KUVO_DNS_WALK_NONE = 0,
  KUVO_DNS_WALK_HEADER,
  KUVO_DNS_WALK_QUESTION,
  KUVO_DNS_WALK_RECORD,
} kuvo_dns_walk_step_t;

// One A or AAAA answer record; address is an AF_INET or AF_INET6 socket
// address with port 0.
typedef void (*kuvo_dns_address_cb)(void* arg, const char* query_name, const char* record_name,
                                    uint16_t type, uint16_t klass, uint32_t ttl,
                                    const struct sockaddr* address);

// Walks a response: reports every A and AAAA record among its ANCOUNT answers,
// in order, with the question's name. A response with a non-zero response code
// or no answers reports nothing. Returns 0, or the first failure with *failed
// naming the part; records before it have been reported. A record whose data
// runs past the message, or an A/AAAA record whose data length is not 4/16,
// ends the walk with UV_EINVAL.
int kuvo_dns_answer_walk(const uint8_t* msg, size_t len, kuvo_dns_address_cb cb, void* arg,
                         kuvo_dns_walk_step_t* failed);
