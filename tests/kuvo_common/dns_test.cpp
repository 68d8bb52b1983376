/*
 * Tests the DNS wire-format parsers: names with labels and compression pointers, the fixed parts
 * of header, question and record, and kuvo_dns_answer_walk. The walk parses the header, the
 * question, then each counted answer, passing A and AAAA addresses to a callback and reporting the
 * step that failed. Message builds big-endian messages field by field. NameCase and WalkCase
 * tables pair each input with its expected result. Collect turns each reported sockaddr into text,
 * so a case can compare whole address lists.
 */
#include "kuvo/common/dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <uv.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Offset is where parsing starts; consumed is how many bytes the name takes there, and text is
// compared only when parsing should succeed.
struct NameCase {
  const char* what;
  Bytes msg;
  size_t offset;
  size_t consumed;  // 0: must fail
  std::string text;
};

// Four labels give 4 × 64 + 1 = 257 bytes and a text of 4 × 63 + 3 dots = 255 characters.
Bytes Label63Names(int labels) {
  Bytes m;
  for (int i = 0; i < labels; i++) {
    m.push_back(63);
    m.insert(m.end(), 63, 'x');
  }
  m.push_back(0);
  return m;
}

TEST(DnsName, Cases) {
  std::string four_63(63, 'x');
  const NameCase cases[] = {
      {"root", {0}, 0, 1, ""},
      {"two labels", {1, 'a', 2, 'b', 'c', 0}, 0, 6, "a.bc"},
      {"label then pointer counts label + 2",
       {3, 'c', 'o', 'm', 0, 3, 'w', 'w', 'w', 0xC0, 0x00},
       5, 6, "www.com"},
      {"pointer to a pointer", {1, 'a', 0, 0xC0, 0x00, 0xC0, 0x03}, 5, 2, "a"},
      {"offset at end", {0}, 1, 0, ""},
      {"pointer to itself", {0xC0, 0x00}, 0, 0, ""},
      {"two pointers in a loop", {0xC0, 0x02, 0xC0, 0x00}, 0, 0, ""},
      {"label, pointer loop back to label", {1, 'a', 0xC0, 0x00}, 0, 0, ""},
      {"pointer target at end", {0xC0, 0x02}, 0, 0, ""},
      {"pointer cut short", {1, 'a', 0xC0}, 0, 0, ""},
      {"label length 64", {64, 'a', 0}, 0, 0, ""},
      {"label length 191", {0xBF, 'a', 0}, 0, 0, ""},
      {"label ends at message end", {2, 'a', 'b'}, 0, 0, ""},
      {"label runs past end", {5, 'a', 'b'}, 0, 0, ""},
      {"zero byte inside a label", {3, 'a', 0, 'b', 0}, 0, 0, ""},
      {"dot inside a label", {3, 'a', '.', 'b', 0}, 0, 0, ""},
      {"255 characters fit", Label63Names(4), 0, 257, four_63 + "." + four_63 + "." + four_63 + "." + four_63},
      {"256 characters do not", [] { Bytes m = Label63Names(4); m.insert(m.end() - 1, {1, 'y'}); return m; }(), 0, 0, ""},
  };
  for (const NameCase& c : cases) {
    char out[KUVO_DNS_NAME_CAPACITY];
    // Filling with Z makes the string comparison fail unless the parser wrote its own terminator.
    memset(out, 'Z', sizeof(out));
    size_t n = kuvo_dns_name_parse(c.msg.data(), c.msg.size(), c.offset, out, sizeof(out));
    EXPECT_EQ(c.consumed, n) << c.what;
    if (c.consumed != 0) {
      EXPECT_EQ(c.text, out) << c.what;
    }
  }
}

TEST(DnsName, SmallCapacityNeverOverflows) {
  const Bytes msg = {3, 'a', 'b', 'c', 3, 'd', 'e', 'f', 0};
  char out[16];
  memset(out, 'Z', sizeof(out));
  // abc.def needs 8 bytes with its terminator, so capacity 6 fails. The Z bytes from index 6 on
  // show nothing was written past the capacity.
  EXPECT_EQ(0u, kuvo_dns_name_parse(msg.data(), msg.size(), 0, out, 6));
  for (size_t i = 6; i < sizeof(out); i++) EXPECT_EQ('Z', out[i]);
  // Capacity 8 fits exactly; 9 bytes are consumed: 4 + 4 + the zero label.
  EXPECT_EQ(9u, kuvo_dns_name_parse(msg.data(), msg.size(), 0, out, 8));
  EXPECT_STREQ("abc.def", out);
}

// Builds DNS messages field by field.
struct Message {
  Bytes b;
  Message& U16(uint16_t v) { b.push_back(v >> 8); b.push_back(v & 0xFF); return *this; }
  Message& U32(uint32_t v) { U16(v >> 16); return U16(v & 0xFFFF); }
  Message& Raw(Bytes v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
  // Twelve bytes: id 0x1234, flags, one question, ancount answers and no other records.
  Message& Header(uint16_t flags, uint16_t ancount) {
    return U16(0x1234).U16(flags).U16(1).U16(ancount).U16(0).U16(0);
  }
  // Question "www.example.com" type A, class IN; its name starts at offset 12.
  Message& Question() {
    return Raw({3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0})
        .U16(1).U16(1);
  }
  // A record whose name points at the question's name.
  Message& Record(uint16_t type, uint32_t ttl, Bytes data) {
    // The fixed part after the 2-byte pointer is type, class, TTL and data length, 10 bytes, then
    // the data.
    return Raw({0xC0, 12}).U16(type).U16(1).U32(ttl).U16(data.size()).Raw(data);
  }
};

TEST(DnsFixedParts, HeaderQuestionAndRecord) {
  Bytes eleven(11, 0);
  kuvo_dns_header_t header;
  EXPECT_EQ(UV_ENOBUFS, kuvo_dns_header_parse(eleven.data(), eleven.size(), &header));

  Message m;
  m.Header(0x8183, 2).Question().Record(5, 300, {1, 'x', 0});
  // Flags 0x8183 carry rcode 3 in their low four bits.
  ASSERT_EQ(12, kuvo_dns_header_parse(m.b.data(), m.b.size(), &header));
  uint8_t rcode;
  uint16_t ancount;
  EXPECT_EQ(0, kuvo_dns_header_get(&header, &rcode, &ancount));
  EXPECT_EQ(3, rcode);
  EXPECT_EQ(2, ancount);

  char name[KUVO_DNS_NAME_CAPACITY];
  kuvo_dns_question_t q;
  // 21 is the 17-byte name plus type and class; the question ends at offset 33.
  ASSERT_EQ(21, kuvo_dns_question_parse(m.b.data(), m.b.size(), name, sizeof(name), &q));
  EXPECT_STREQ("www.example.com", name);
  uint16_t type, klass, data_length;
  kuvo_dns_question_get(&q, &type, &klass);
  EXPECT_EQ(1, type);
  EXPECT_EQ(1, klass);

  kuvo_dns_record_t r;
  // 12 is the 2-byte pointer plus the 10 fixed bytes; the 3 data bytes are not counted.
  ASSERT_EQ(12, kuvo_dns_record_parse(m.b.data(), m.b.size(), 33, name, sizeof(name), &r));
  EXPECT_STREQ("www.example.com", name);
  uint32_t ttl;
  kuvo_dns_record_get(&r, &type, &klass, &ttl, &data_length);
  EXPECT_EQ(5, type);
  EXPECT_EQ(300u, ttl);
  EXPECT_EQ(3, data_length);

  // Fixed parts that run past the end; a name that cannot be read.
  EXPECT_EQ(UV_ENOBUFS, kuvo_dns_question_parse(m.b.data(), 12 + 17 + 3, name, sizeof(name), &q));
  // A length of 44 cuts the record's fixed part one byte short.
  EXPECT_EQ(UV_ENOBUFS, kuvo_dns_record_parse(m.b.data(), 33 + 2 + 9, 33, name, sizeof(name), &r));
  // A length of 20 ends inside the example label, so the name itself fails.
  EXPECT_EQ(UV_EINVAL, kuvo_dns_question_parse(m.b.data(), 20, name, sizeof(name), &q));
  EXPECT_EQ(UV_EINVAL, kuvo_dns_record_parse(m.b.data(), m.b.size(), m.b.size(), name, sizeof(name), &r));
}

struct Reported {
  std::string query, record, address;
  uint16_t type;
  uint32_t ttl;
};

// Every reported address must have class 1 and port 0; arg is the vector that collects the
// reports.
void Collect(void* arg, const char* query, const char* record, uint16_t type, uint16_t klass,
             uint32_t ttl, const struct sockaddr* address) {
  EXPECT_EQ(1, klass);
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(address);
    EXPECT_EQ(0, in->sin_port);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
  } else {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    EXPECT_EQ(AF_INET6, address->sa_family);
    EXPECT_EQ(0, in6->sin6_port);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
  }
  static_cast<std::vector<Reported>*>(arg)->push_back({query, record, text, type, ttl});
}

struct WalkCase {
  const char* what;
  Bytes msg;
  int result;
  kuvo_dns_walk_step_t failed;
  std::vector<std::string> addresses;
};

TEST(DnsAnswerWalk, WholeMessages) {
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // CNAME www.example.com -> web.example.com, then the A records carry the CNAME's name.
  Message cname_then_two_a;
  // The CNAME data is web followed by a pointer to example.com at 16; the record ends at 51. The
  // first A record spells out that name at 51, and the second points back to it.
  cname_then_two_a.Header(0x8180, 3).Question()
      .Raw({0xC0, 12}).U16(5).U16(1).U32(60).U16(6).Raw({3, 'w', 'e', 'b', 0xC0, 16})
      .Raw({3, 'w', 'e', 'b', 0xC0, 16}).U16(1).U16(1).U32(30).U16(4).Raw({192, 0, 2, 1})
      .Raw({0xC0, 51}).U16(1).U16(1).U32(30).U16(4).Raw({192, 0, 2, 2});
  Message two_a_and_aaaa;
  two_a_and_aaaa.Header(0x8180, 3).Question()
      .Record(1, 10, {10, 0, 0, 1}).Record(1, 10, {10, 0, 0, 2}).Record(28, 10, v6);
  Message nxdomain;
  nxdomain.Header(0x8183, 1).Question().Record(1, 10, {10, 0, 0, 1});
  Message no_answers;
  no_answers.Header(0x8180, 0).Question();
  Message bad_question;
  // Label length 0x40 is 64, past the limit, so the question cannot be read.
  bad_question.Header(0x8180, 1).Raw({0x40, 0}).U16(1).U16(1);
  Message second_record_truncated;
  // Only a name pointer and type follow the first record, so its address is reported before the
  // walk fails.
  second_record_truncated.Header(0x8180, 2).Question().Record(1, 10, {10, 0, 0, 1}).Raw({0xC0, 12, 0, 1});
  Message data_past_end;
  data_past_end.Header(0x8180, 1).Question().Raw({0xC0, 12}).U16(1).U16(1).U32(1).U16(4).Raw({10, 0});
  Message short_a;
  // The walk stops at the 3-byte A record, so the valid record after it is never reported.
  short_a.Header(0x8180, 2).Question().Record(1, 10, {10, 0, 0}).Record(1, 10, {10, 0, 0, 9});
  Message long_aaaa;
  long_aaaa.Header(0x8180, 1).Question().Record(28, 10, Bytes(17, 1));
  Message fewer_than_counted;
  // After the only record the next parse starts at the end of the message and fails, as an offset
  // at the end does.
  fewer_than_counted.Header(0x8180, 2).Question().Record(1, 10, {10, 0, 0, 1});

  const WalkCase cases[] = {
      {"CNAME then two A", cname_then_two_a.b, 0, KUVO_DNS_WALK_NONE, {"192.0.2.1", "192.0.2.2"}},
      {"two A and one AAAA", two_a_and_aaaa.b, 0, KUVO_DNS_WALK_NONE, {"10.0.0.1", "10.0.0.2", "2001:db8::1"}},
      {"rcode 3", nxdomain.b, 0, KUVO_DNS_WALK_NONE, {}},
      {"no answers", no_answers.b, 0, KUVO_DNS_WALK_NONE, {}},
      {"header too short", Bytes(11, 0), UV_ENOBUFS, KUVO_DNS_WALK_HEADER, {}},
      {"question unreadable", bad_question.b, UV_EINVAL, KUVO_DNS_WALK_QUESTION, {}},
      {"second record truncated", second_record_truncated.b, UV_ENOBUFS, KUVO_DNS_WALK_RECORD, {"10.0.0.1"}},
      {"record data past end", data_past_end.b, UV_EINVAL, KUVO_DNS_WALK_RECORD, {}},
      {"A with 3 bytes ends the walk", short_a.b, UV_EINVAL, KUVO_DNS_WALK_RECORD, {}},
      {"AAAA with 17 bytes", long_aaaa.b, UV_EINVAL, KUVO_DNS_WALK_RECORD, {}},
      {"fewer records than counted", fewer_than_counted.b, UV_EINVAL, KUVO_DNS_WALK_RECORD, {"10.0.0.1"}},
  };
  for (const WalkCase& c : cases) {
    std::vector<Reported> got;
    // Preset to a non-NONE value so that each case shows the walk writes the step, including NONE
    // on success.
    kuvo_dns_walk_step_t failed = KUVO_DNS_WALK_QUESTION;
    // A copy of exactly the message's size, so that the sanitizer sees any read past it.
    Bytes exact(c.msg);
    EXPECT_EQ(c.result, kuvo_dns_answer_walk(exact.data(), exact.size(), Collect, &got, &failed)) << c.what;
    EXPECT_EQ(c.failed, failed) << c.what;
    std::vector<std::string> addresses;
    for (const Reported& r : got) {
      addresses.push_back(r.address);
      EXPECT_EQ("www.example.com", r.query) << c.what;
    }
    EXPECT_EQ(c.addresses, addresses) << c.what;
  }
}

TEST(DnsAnswerWalk, RecordsCarryTheirOwnNameTypeAndTtl) {
  Message m;
  m.Header(0x8180, 3).Question()
      .Raw({0xC0, 12}).U16(5).U16(1).U32(60).U16(6).Raw({3, 'w', 'e', 'b', 0xC0, 16})
      .Raw({0xC0, 45}).U16(1).U16(1).U32(30).U16(4).Raw({192, 0, 2, 1})
      .Raw({0xC0, 45}).U16(28).U16(1).U32(31).U16(16).Raw(Bytes(16, 0));
  std::vector<Reported> got;
  kuvo_dns_walk_step_t failed;
  ASSERT_EQ(0, kuvo_dns_answer_walk(m.b.data(), m.b.size(), Collect, &got, &failed));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("web.example.com", got[0].record);
  EXPECT_EQ(1, got[0].type);
  EXPECT_EQ(30u, got[0].ttl);
  EXPECT_EQ("web.example.com", got[1].record);
  EXPECT_EQ(28, got[1].type);
  EXPECT_EQ(31u, got[1].ttl);
  // Sixteen zero bytes format as ::.
  EXPECT_EQ("::", got[1].address);
}

}  // namespace
