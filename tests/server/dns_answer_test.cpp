/*
 * Drives AnswerDnsQuery directly with hand-built queries for the name host.test. It checks which
 * malformed or unsupported queries are dropped and which get a bare 12-byte error header. It also
 * checks how a local answer is laid out byte by byte, and when a query is left to forward. Every
 * query carries the ID 0xABCD, so an echoed header can be matched to its query.
 */
#include "server/dns_answer.h"

#include <gtest/gtest.h>

#include "server/address.h"

namespace server {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kQuestion = {4, 'h', 'o', 's', 't', 4, 't', 'e', 's', 't', 0,  // host.test
                         0x00, 0x01, 0x00, 0x01};                          // A, IN

// Builds a 12-byte header: ID 0xABCD, the given high flags byte with a zero low byte, the given
// QDCOUNT low byte and zero for every other count. The question is appended after it. In the high
// flags byte, 0x80 is QR, 0x10 is opcode 2 and 0x01 is RD.
Bytes Query(uint8_t flags_high, uint8_t qdcount, const Bytes& question) {
  Bytes query = {0xAB, 0xCD, flags_high, 0x00, 0x00, qdcount, 0, 0, 0, 0, 0, 0};
  query.insert(query.end(), question.begin(), question.end());
  return query;
}

std::vector<DnsHost> Hosts() {
  DnsHost host;
  host.name = "host.test";
  ParseIp("192.0.2.44", &host.address);
  return {host};
}

TEST(DnsAnswer, AnswersBadQueriesWithAHeaderOrNotAtAll) {
  struct Case {
    const char* what;
    Bytes query;
    DnsVerdict verdict;
    int rcode;  // when answered
  } cases[] = {
      {"header cut short", Bytes(11, 0), DnsVerdict::DROP, 0},
      {"a response", Query(0x80, 1, kQuestion), DnsVerdict::DROP, 0},
      {"opcode 2 (status)", Query(0x10, 1, kQuestion), DnsVerdict::ANSWERED, 4},
      {"two questions", Query(0x01, 2, kQuestion), DnsVerdict::ANSWERED, 1},
      {"no question", Query(0x01, 0, {}), DnsVerdict::ANSWERED, 1},
      {"label past the end", Query(0x01, 1, {9, 'h', 'o'}), DnsVerdict::ANSWERED, 1},
      {"reserved label type", Query(0x01, 1, {0x40, 0, 0, 1, 0, 1}), DnsVerdict::ANSWERED, 1},
      {"pointer loop", Query(0x01, 1, {0xC0, 12, 0, 1, 0, 1}), DnsVerdict::ANSWERED, 1},
      {"type and class cut off", Query(0x01, 1, {4, 'h', 'o', 's', 't', 0, 0}), DnsVerdict::ANSWERED, 1},
  };
  for (const Case& c : cases) {
    uint8_t out[512];
    size_t out_len = 0;
    // The pointer-loop case uses 0xC0 0x0C, a compression pointer back to offset 12 where the name
    // itself starts, so following it never ends.
    DnsVerdict verdict = AnswerDnsQuery(Hosts(), true, c.query.data(), c.query.size(), out, sizeof(out), &out_len);
    ASSERT_EQ(c.verdict, verdict) << c.what;
    if (verdict != DnsVerdict::ANSWERED) continue;
    // An error answer is the header alone. It copies the ID, sets QR and carries the rcode in the
    // low nibble of byte 3: 1 for a format error, 4 for not implemented.
    ASSERT_EQ(12u, out_len) << c.what;
    EXPECT_EQ(0xAB, out[0]) << c.what;
    EXPECT_EQ(0xCD, out[1]) << c.what;
    EXPECT_EQ(0x80, out[2] & 0x80) << c.what;  // a response
    EXPECT_EQ(c.rcode, out[3] & 0x0F) << c.what;
  }
}

TEST(DnsAnswer, LocalAnswerPointsAtTheQuestionAndFitsTheBuffer) {
  Bytes query = Query(0x01, 1, kQuestion);
  uint8_t out[64];
  size_t out_len = 0;
  ASSERT_EQ(DnsVerdict::ANSWERED,
            AnswerDnsQuery(Hosts(), false, query.data(), query.size(), out, sizeof(out), &out_len));
  // In the flags, 0x85 is QR, AA and RD, and 0x80 in the low byte is RA. The full answer is 12 +
  // 15 + 16 = 43 bytes, which fits the 64-byte buffer.
  Bytes expected = {0xAB, 0xCD, 0x85, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};  // QR AA RD, RA; QD 1, AN 1
  expected.insert(expected.end(), kQuestion.begin(), kQuestion.end());
  expected.insert(expected.end(), {0xC0, 0x0C,              // name: the question's
                                   0x00, 0x01, 0x00, 0x01,  // A, IN
                                   0x00, 0x00, 0x00, 60,    // TTL
                                   0x00, 0x04, 192, 0, 2, 44});
  // Passing 42 as the buffer size leaves no room for the 43-byte answer.
  EXPECT_EQ(expected, Bytes(out, out + out_len));

  // One byte short of room: no answer rather than a cut one.
  EXPECT_EQ(DnsVerdict::DROP, AnswerDnsQuery(Hosts(), false, query.data(), query.size(), out,
                                             expected.size() - 1, &out_len));
  // A name the table does not know goes upstream when there is one.
  EXPECT_EQ(DnsVerdict::FORWARD, AnswerDnsQuery({}, true, query.data(), query.size(), out, sizeof(out), &out_len));
}

}  // namespace
}  // namespace server
