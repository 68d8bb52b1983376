// The DNS reader on arbitrary bytes: the header, the question, a name at an
// arbitrary offset and the whole answer walk. Besides not reading past the
// message, every size it returns must lie within the message, every name must
// fit its buffer, the walk may report no more records than the header
// announces, and a decoded name encoded again must decode to the same text.
#include <netinet/in.h>
#include <uv.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "kuvo/common/dns.h"

namespace {

struct Walk {
  std::string question;
  size_t reported = 0;
};

void OnAddress(void* arg, const char* query_name, const char* record_name, uint16_t type,
               uint16_t klass, uint32_t ttl, const struct sockaddr* address) {
  (void)klass;
  (void)ttl;
  Walk* walk = static_cast<Walk*>(arg);
  walk->reported++;
  FUZZ_CHECK(walk->question == query_name);
  FUZZ_CHECK(strlen(record_name) < KUVO_DNS_NAME_CAPACITY);
  FUZZ_CHECK(type == KUVO_DNS_TYPE_A || type == KUVO_DNS_TYPE_AAAA);
  FUZZ_CHECK(address->sa_family == (type == KUVO_DNS_TYPE_A ? AF_INET : AF_INET6));
}

// Dotted text back into labels. Every label of a decoded name is 1-63 bytes;
// a dot inside a label only splits it into shorter ones, which decode to the
// same text. Label bytes are copied as they are, so a text with an empty
// label (a dot or a zero byte at the edge of a label) has no such encoding.
bool HasEmptyLabel(const std::string& text) {
  return !text.empty() && (text.front() == '.' || text.back() == '.' ||
                           text.find("..") != std::string::npos);
}

std::vector<uint8_t> EncodeName(const std::string& text) {
  std::vector<uint8_t> wire;
  size_t start = 0;
  while (start < text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    FUZZ_CHECK(dot - start >= 1 && dot - start <= 63);
    wire.push_back(static_cast<uint8_t>(dot - start));
    wire.insert(wire.end(), text.begin() + start, text.begin() + dot);
    start = dot + 1;
  }
  wire.push_back(0);
  return wire;
}

void CheckNameRoundTrip(const std::string& name, const kuvo_dns_question_t& fixed) {
  if (HasEmptyLabel(name)) return;
  std::vector<uint8_t> message(KUVO_DNS_HEADER_SIZE, 0);
  std::vector<uint8_t> wire = EncodeName(name);
  message.insert(message.end(), wire.begin(), wire.end());
  message.insert(message.end(), fixed.bytes, fixed.bytes + sizeof(fixed.bytes));
  char again[KUVO_DNS_NAME_CAPACITY];
  kuvo_dns_question_t fixed_again;
  int r = kuvo_dns_question_parse(message.data(), message.size(), again, sizeof(again),
                                  &fixed_again);
  FUZZ_CHECK(r == static_cast<int>(message.size() - KUVO_DNS_HEADER_SIZE));
  FUZZ_CHECK(name == again);
  FUZZ_CHECK(memcmp(fixed.bytes, fixed_again.bytes, sizeof(fixed.bytes)) == 0);
}

void CheckQuestion(const uint8_t* data, size_t size) {
  char name[KUVO_DNS_NAME_CAPACITY];
  kuvo_dns_question_t fixed;
  int r = kuvo_dns_question_parse(data, size, name, sizeof(name), &fixed);
  if (r < 0) {
    FUZZ_CHECK(r == UV_EINVAL || r == UV_ENOBUFS);
    return;
  }
  FUZZ_CHECK(static_cast<size_t>(r) >= 5 && KUVO_DNS_HEADER_SIZE + static_cast<size_t>(r) <= size);
  FUZZ_CHECK(strlen(name) < sizeof(name));
  CheckNameRoundTrip(name, fixed);
}

// A name at an offset the input picks, into a buffer whose size it picks too.
void CheckNameAt(const uint8_t* data, size_t size) {
  if (size < 2) return;
  size_t offset = data[0] % size;
  size_t capacity = 1 + data[1] % KUVO_DNS_NAME_CAPACITY;
  std::vector<char> out(capacity);
  size_t n = kuvo_dns_name_parse(data, size, offset, out.data(), capacity);
  FUZZ_CHECK(n <= size - offset);
  FUZZ_CHECK(memchr(out.data(), '\0', capacity) != nullptr);
}

void CheckWalk(const uint8_t* data, size_t size) {
  Walk walk;
  kuvo_dns_header_t header;
  int r = kuvo_dns_header_parse(data, size, &header);
  FUZZ_CHECK(r == (size < KUVO_DNS_HEADER_SIZE ? UV_ENOBUFS : KUVO_DNS_HEADER_SIZE));
  uint8_t rcode = 0;
  uint16_t ancount = 0;
  if (r > 0) {
    kuvo_dns_header_get(&header, &rcode, &ancount);
    char name[KUVO_DNS_NAME_CAPACITY];
    kuvo_dns_question_t fixed;
    if (kuvo_dns_question_parse(data, size, name, sizeof(name), &fixed) > 0) walk.question = name;
  }
  kuvo_dns_walk_step_t failed;
  r = kuvo_dns_answer_walk(data, size, OnAddress, &walk, &failed);
  FUZZ_CHECK((r == 0) == (failed == KUVO_DNS_WALK_NONE));
  if (rcode != 0) FUZZ_CHECK(walk.reported == 0 && r == 0);
  FUZZ_CHECK(walk.reported <= ancount);
  // Each reported record takes at least 15 bytes (root name, fixed part, 4 data bytes).
  FUZZ_CHECK(walk.reported * 15 <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckQuestion(data, size);
  CheckNameAt(data, size);
  CheckWalk(data, size);
  return 0;
}
