/*
 * Builds DNS responses straight from a fixed host table. AnswerDnsQuery checks the header, parses
 * the single question and looks the name up with Matching, then drops, asks the caller to forward,
 * or writes into out a header from PutHeader, the question copied verbatim and one answer record
 * per matching host. Error replies are a bare header made by HeaderOnly.
 */
#include "server/dns_answer.h"

#include <netinet/in.h>

#include <cstring>
#include <string>

#include "kuvo/common/dns.h"

namespace server {

namespace {

// RFC 1035 section 4.1.1: header flags and response codes.
const uint8_t kFlagResponse = 0x80;     // QR, first flags byte
const uint8_t kOpcodeMask = 0x78;       // first flags byte
const uint8_t kFlagAuthoritative = 0x04;
const uint8_t kFlagRecursionDesired = 0x01;
const uint8_t kFlagRecursionAvailable = 0x80;  // second flags byte
const uint8_t kRcodeFormErr = 1;
const uint8_t kRcodeNxDomain = 3;
const uint8_t kRcodeNotImp = 4;
const uint16_t kClassIn = 1;
// A name pointer to offset 12, where the question's name starts.
const uint8_t kNameAtQuestion[] = {0xC0, 0x0C};

void PutU16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

void PutU32(uint8_t* out, uint32_t value) {
  PutU16(out, static_cast<uint16_t>(value >> 16));
  PutU16(out + 2, static_cast<uint16_t>(value));
}

uint16_t GetU16(const uint8_t* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

// The response header: the query's id, opcode and recursion wish kept.
void PutHeader(const uint8_t* query, uint8_t rcode, bool authoritative, uint16_t qdcount,
               uint16_t ancount, uint8_t* out) {
  std::memset(out, 0, KUVO_DNS_HEADER_SIZE);
  out[0] = query[0];
  out[1] = query[1];
  // A query with only RD set, first flags byte 0x01, gets 0x81, or 0x85 when authoritative.
  out[2] = static_cast<uint8_t>(kFlagResponse | (query[2] & (kOpcodeMask | kFlagRecursionDesired)) |
                                (authoritative ? kFlagAuthoritative : 0));
  // RA is always set and the response code fills the low four bits; the authority and additional
  // counts stay 0 from the memset.
  out[3] = static_cast<uint8_t>(kFlagRecursionAvailable | rcode);
  PutU16(out + 4, qdcount);
  PutU16(out + 6, ancount);
}

DnsVerdict HeaderOnly(const uint8_t* query, uint8_t rcode, uint8_t* out, size_t capacity,
                      size_t* out_len) {
  if (capacity < KUVO_DNS_HEADER_SIZE) return DnsVerdict::DROP;
  PutHeader(query, rcode, false, 0, 0, out);
  *out_len = KUVO_DNS_HEADER_SIZE;
  return DnsVerdict::ANSWERED;
}

size_t RecordDataSize(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? 4 : 16;
}

const void* RecordData(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return &reinterpret_cast<const sockaddr_in&>(address).sin_addr;
  return &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
}

// The hosts entries the question asks for: same name, and the family that
// matches its type.
std::vector<const DnsHost*> Matching(const std::vector<DnsHost>& hosts, const std::string& name,
                                     uint16_t type, uint16_t klass, bool* known) {
  std::vector<const DnsHost*> matching;
  *known = false;
  for (const DnsHost& host : hosts) {
    if (host.name != name) continue;
    *known = true;
    // Types other than A and AAAA map to -1, which no host matches: the name is known but gets no
    // records.
    int family = type == KUVO_DNS_TYPE_A ? AF_INET : type == KUVO_DNS_TYPE_AAAA ? AF_INET6 : -1;
    // known is set before the class check, so a non-IN question for a listed name also gets
    // NOERROR with no answers.
    if (klass == kClassIn && host.address.ss_family == family) matching.push_back(&host);
  }
  return matching;
}

}  // namespace

DnsVerdict AnswerDnsQuery(const std::vector<DnsHost>& hosts, bool can_forward, const uint8_t* query,
                          size_t len, uint8_t* out, size_t capacity, size_t* out_len) {
  // The 12-byte header must be present and the QR bit clear.
  if (len < KUVO_DNS_HEADER_SIZE || (query[2] & kFlagResponse) != 0) return DnsVerdict::DROP;
  if ((query[2] & kOpcodeMask) != 0) return HeaderOnly(query, kRcodeNotImp, out, capacity, out_len);
  // QDCOUNT must be exactly 1; zero or several questions get FORMERR.
  if (GetU16(query + 4) != 1) return HeaderOnly(query, kRcodeFormErr, out, capacity, out_len);

  char name[KUVO_DNS_NAME_CAPACITY];
  kuvo_dns_question_t fixed;
  // A negative result means the question did not parse; otherwise it is the question's length in
  // bytes, which is echoed below.
  int question_size = kuvo_dns_question_parse(query, len, name, sizeof(name), &fixed);
  if (question_size < 0) return HeaderOnly(query, kRcodeFormErr, out, capacity, out_len);
  uint16_t type = 0;
  uint16_t klass = 0;
  kuvo_dns_question_get(&fixed, &type, &klass);

  bool known = false;
  std::vector<const DnsHost*> matching = Matching(hosts, CanonicalDnsName(name), type, klass, &known);
  // Without a resolver, an unknown name falls through and gets NXDOMAIN.
  if (!known && can_forward) return DnsVerdict::FORWARD;

  size_t needed = KUVO_DNS_HEADER_SIZE + static_cast<size_t>(question_size);
  // Each answer takes 2 name bytes, 10 for type, class, TTL and length, and 4 or 16 data bytes:
  // one A record after a 20-byte question needs 12 + 20 + 16 = 48.
  for (const DnsHost* host : matching) needed += sizeof(kNameAtQuestion) + 10 + RecordDataSize(host->address);
  // An answer that does not fit is dropped, never truncated.
  if (needed > capacity) return DnsVerdict::DROP;

  // A known name gets NOERROR even when no record matches; only an unknown name gets NXDOMAIN.
  PutHeader(query, known ? 0 : kRcodeNxDomain, true, 1, static_cast<uint16_t>(matching.size()), out);
  std::memcpy(out + KUVO_DNS_HEADER_SIZE, query + KUVO_DNS_HEADER_SIZE, question_size);
  uint8_t* p = out + KUVO_DNS_HEADER_SIZE + question_size;
  for (const DnsHost* host : matching) {
    std::memcpy(p, kNameAtQuestion, sizeof(kNameAtQuestion));
    p += sizeof(kNameAtQuestion);
    // The record type is the question's, which Matching made sure fits the host's family.
    PutU16(p, type);
    PutU16(p + 2, kClassIn);
    PutU32(p + 4, kDnsTtlSeconds);
    PutU16(p + 8, static_cast<uint16_t>(RecordDataSize(host->address)));
    std::memcpy(p + 10, RecordData(host->address), RecordDataSize(host->address));
    p += 10 + RecordDataSize(host->address);
  }
  *out_len = static_cast<size_t>(p - out);
  return DnsVerdict::ANSWERED;
}

}  // namespace server
