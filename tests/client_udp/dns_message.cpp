/*
 * Builds DNS messages by hand, byte by byte. Big-endian writers, a name encoder, a 12-byte header
 * and a question writer are combined by the public builders. A, Aaaa and Cname produce Records
 * whose data is a raw address or an encoded name. Answer writes the question at offset 12 and
 * emits each record after it, using a compression pointer whenever the record's name equals the
 * question name.
 */
#include "tests/client_udp/dns_message.h"

#include <arpa/inet.h>

namespace testing_dns {

namespace {

const uint16_t kClassIn = 1;
const uint32_t kTtl = 300;

void Put16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void Put32(Bytes& out, uint32_t value) {
  Put16(out, static_cast<uint16_t>(value >> 16));
  Put16(out, static_cast<uint16_t>(value));
}

// Labels, each preceded by its length, ended by the root's zero byte.
Bytes Name(const std::string& name) {
  Bytes out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// The header is always 12 bytes, so the question that follows starts at offset 12.
Bytes Header(uint16_t id, uint16_t flags, uint16_t answers) {
  Bytes out;
  Put16(out, id);
  Put16(out, flags);
  Put16(out, 1);  // QDCOUNT
  Put16(out, answers);
  Put16(out, 0);  // NSCOUNT
  Put16(out, 0);  // ARCOUNT
  return out;
}

void PutQuestion(Bytes& out, const std::string& name, uint16_t type) {
  Bytes encoded = Name(name);
  out.insert(out.end(), encoded.begin(), encoded.end());
  Put16(out, type);
  Put16(out, kClassIn);
}

}  // namespace

Record A(const std::string& name, const char* ipv4) {
  Bytes data(4);
  // data holds the address bytes in network order, as inet_pton writes them.
  inet_pton(AF_INET, ipv4, data.data());
  return {name, 1, data};
}

Record Aaaa(const std::string& name, const char* ipv6) {
  Bytes data(16);
  inet_pton(AF_INET6, ipv6, data.data());
  return {name, 28, data};
}

// The CNAME data is the target name, fully encoded with no compression.
Record Cname(const std::string& name, const std::string& target) { return {name, 5, Name(target)}; }

Bytes Query(uint16_t id, const std::string& name, uint16_t type) {
  Bytes out = Header(id, 0x0100, 0);  // recursion desired
  PutQuestion(out, name, type);
  return out;
}

Bytes Answer(uint16_t id, uint8_t rcode, const std::string& name,
             const std::vector<Record>& answers) {
  // 0x8180 sets the response, recursion desired and recursion available bits. rcode goes in the
  // low four bits, for example 3 for a name error.
  Bytes out = Header(id, 0x8180 | rcode, static_cast<uint16_t>(answers.size()));
  // The question is always type A, whatever types the answers carry.
  PutQuestion(out, name, 1);
  for (const Record& record : answers) {
    if (record.name == name) {
      Put16(out, 0xC00C);  // compression pointer to the question's name at offset 12
    } else {
      Bytes encoded = Name(record.name);
      out.insert(out.end(), encoded.begin(), encoded.end());
    }
    Put16(out, record.type);
    Put16(out, kClassIn);
    Put32(out, kTtl);
    Put16(out, static_cast<uint16_t>(record.data.size()));
    out.insert(out.end(), record.data.begin(), record.data.end());
  }
  return out;
}

Bytes UnreadableQuestion(uint16_t id) {
  Bytes out = Header(id, 0x8180, 1);
  out.push_back(0x40);  // label type 01 is reserved
  out.push_back('x');
  out.push_back(0);
  Put16(out, 1);
  Put16(out, kClassIn);
  return out;
}

// For example, Truncate(message, 2) cuts the last two bytes of a final A record, so its length of
// 4 runs past the end.
Bytes Truncate(Bytes message, size_t n) {
  message.resize(message.size() - n);
  return message;
}

}  // namespace testing_dns
