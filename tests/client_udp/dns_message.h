#pragma once

// Hand-built DNS messages (RFC 1035 wire format) for the DNS channel's tests.
// Every record has class IN and a TTL of 300.

#include <string>
#include <vector>

#include "tests/pinger/udp_peer.h"

namespace testing_dns {

using testing_udp::Bytes;

struct Record {
  std::string name;
  uint16_t type;
  Bytes data;
};

Record A(const std::string& name, const char* ipv4);
Record Aaaa(const std::string& name, const char* ipv6);
Record Cname(const std::string& name, const std::string& target);

// A query for the record of name of the given type (1: A, 28: AAAA).
Bytes Query(uint16_t id, const std::string& name, uint16_t type = 1);
// A response with one question (name, type A) and the records as answers.
Bytes Answer(uint16_t id, uint8_t rcode, const std::string& name,
             const std::vector<Record>& answers);
// A response with one answer whose question name uses a reserved label type.
Bytes UnreadableQuestion(uint16_t id);
// message without its last n bytes.
Bytes Truncate(Bytes message, size_t n);

}  // namespace testing_dns
