// Walking DNS answers with the tunnel library's reader (names decoded to
// text, every A and AAAA record reported), against a plain byte walk that
// skips names and only picks the addresses out, over the same corpus.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "kuvo/common/dns.h"

// Every allocation of the process is counted, so that the reader's promise
// of none is measured rather than assumed.
extern "C" void* __libc_malloc(size_t size);
std::atomic<uint64_t> g_allocations{0};
// Only `malloc` is replaced, and it forwards to glibc's internal allocator. A relaxed counter is
// enough because only totals taken before and after a run are compared.
extern "C" void* malloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace {

constexpr uint16_t kTypeCname = 5;

// Builds a response with a question and answer records; names are written
// label by label and may end in a pointer to an earlier offset.
class Answer {
 public:
  explicit Answer(const std::string& question, uint16_t type) {
    // A 12-byte DNS header whose question count (bytes 4–5) is one and whose answer count (bytes
    // 6–7) starts at zero, for `Record` to raise.
    const uint8_t header[12] = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
    bytes_.assign(header, header + sizeof(header));
    // The question name ends in a root byte and starts at offset 12, which `kQuestionName` points
    // to.
    Name(question, -1);
    Short(type);
    Short(1);
  }

  // Returns the offset where the record's data starts.
  size_t Record(const std::string& prefix, int pointer, uint16_t type, const std::vector<uint8_t>& data) {
    Name(prefix, pointer);
    Short(type);
    Short(1);
    Short(0);
    // TTL as two 16-bit halves, 0 and 300, which gives 300 seconds.
    Short(300);
    Short(static_cast<uint16_t>(data.size()));
    const size_t at = bytes_.size();
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    // Raises only the low byte of the answer count, which holds while a message has at most 255
    // records.
    ++bytes_[7];
    return at;
  }

  // Name data for a CNAME: labels then a pointer (or the root).
  static std::vector<uint8_t> NameData(const std::string& labels, int pointer) {
    // The private constructor writes no header, so the returned bytes are the name alone.
    Answer scratch;
    scratch.Name(labels, pointer);
    return scratch.bytes_;
  }

  static std::vector<uint8_t> Address(int family, const char* text) {
    uint8_t bytes[16];
    inet_pton(family, text, bytes);
    return std::vector<uint8_t>(bytes, bytes + (family == AF_INET ? 4 : 16));
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  Answer() = default;

  void Name(const std::string& labels, int pointer) {
    size_t start = 0;
    while (start < labels.size()) {
      size_t dot = labels.find('.', start);
      if (dot == std::string::npos) dot = labels.size();
      bytes_.push_back(static_cast<uint8_t>(dot - start));
      bytes_.insert(bytes_.end(), labels.begin() + start, labels.begin() + dot);
      start = dot + 1;
    }
    if (pointer >= 0) {
      // A compression pointer has its top two bits set and the offset in the low 14 bits. For
      // example, 12 gives 0xC00C.
      Short(static_cast<uint16_t>(0xC000 | pointer));
    } else {
      bytes_.push_back(0);
    }
  }

  void Short(uint16_t value) {
    bytes_.push_back(static_cast<uint8_t>(value >> 8));
    bytes_.push_back(static_cast<uint8_t>(value));
  }

  std::vector<uint8_t> bytes_;
};

constexpr int kQuestionName = 12;

std::vector<std::vector<uint8_t>> Corpus() {
  std::vector<std::vector<uint8_t>> corpus;
  {
    Answer a("www.example.com", 1);
    a.Record("", kQuestionName, 1, Answer::Address(AF_INET, "93.184.216.34"));
    corpus.push_back(a.bytes());
  }
  {
    Answer a("api.service.example.org", 1);
    for (const char* host : {"203.0.113.10", "203.0.113.11", "203.0.113.12", "203.0.113.13"}) {
      a.Record("", kQuestionName, 1, Answer::Address(AF_INET, host));
    }
    corpus.push_back(a.bytes());
  }
  {
    Answer a("ipv6.example.net", 28);
    a.Record("", kQuestionName, 28, Answer::Address(AF_INET6, "2001:db8:10::1"));
    a.Record("", kQuestionName, 28, Answer::Address(AF_INET6, "2001:db8:10::2"));
    corpus.push_back(a.bytes());
  }
  {
    // A chain of two aliases; each record's name points into the data of the one before.
    Answer a("www.shop.example.co.uk", 1);
    const size_t first = a.Record("", kQuestionName, kTypeCname, Answer::NameData("shop.edge.cdn-example.net", -1));
    const size_t second =
        a.Record("", static_cast<int>(first), kTypeCname, Answer::NameData("e1234.a", static_cast<int>(first) + 5));
    for (const char* host : {"198.51.100.20", "198.51.100.21"}) {
      a.Record("", static_cast<int>(second), 1, Answer::Address(AF_INET, host));
    }
    corpus.push_back(a.bytes());
  }
  {
    Answer a("video.stream.example.tv", 28);
    // Offset 12 + 6 skips "5video" in the question, so the alias reads vod.cdn.stream.example.tv.
    const size_t alias = a.Record("", kQuestionName, kTypeCname, Answer::NameData("vod.cdn", kQuestionName + 6));
    for (const char* host : {"2001:db8:20::a", "2001:db8:20::b", "2001:db8:20::c"}) {
      a.Record("", static_cast<int>(alias), 28, Answer::Address(AF_INET6, host));
    }
    corpus.push_back(a.bytes());
  }
  return corpus;
}

// Adding each address family makes the sum depend on every reported record, as PlainWalk's sum
// does.
void Count(void* arg, const char*, const char*, uint16_t, uint16_t, uint32_t, const struct sockaddr* address) {
  *static_cast<uint64_t*>(arg) += address->sa_family;
}

// Offset just past the name at `offset`, without decoding it; 0 on failure.
size_t SkipName(const uint8_t* msg, size_t len, size_t offset) {
  while (offset < len) {
    const uint8_t label = msg[offset];
    if (label == 0) return offset + 1;
    // A pointer always ends the name two bytes on; it is not followed. A 0 result cannot be a real
    // end, because names start at offset 12 or later.
    if ((label & 0xC0) == 0xC0) return offset + 2 <= len ? offset + 2 : 0;
    offset += 1 + label;
  }
  return 0;
}

uint64_t PlainWalk(const uint8_t* msg, size_t len) {
  if (len < 12) return 0;
  const unsigned ancount = (msg[6] << 8) | msg[7];
  size_t offset = SkipName(msg, len, 12);
  // Past the question name come 4 bytes of type and class.
  if (offset == 0 || offset + 4 > len) return 0;
  offset += 4;
  uint64_t sum = 0;
  for (unsigned i = 0; i < ancount; ++i) {
    offset = SkipName(msg, len, offset);
    // 10 is the fixed record part: type 2, class 2, TTL 4, data length 2.
    if (offset == 0 || offset + 10 > len) return sum;
    const unsigned type = (msg[offset] << 8) | msg[offset + 1];
    const size_t data_length = (msg[offset + 8] << 8) | msg[offset + 9];
    offset += 10;
    // Compared by subtraction, since `offset <= len` holds here and this cannot wrap.
    if (len - offset < data_length) return sum;
    // CNAME data and any other data length are skipped untouched.
    if (type == 1 && data_length == 4) {
      sockaddr_in address{};
      // The sockaddr is filled as the reader would fill it, so both walks pay for the same
      // per-address work.
      address.sin_family = AF_INET;
      std::memcpy(&address.sin_addr, msg + offset, 4);
      sum += address.sin_family;
    } else if (type == 28 && data_length == 16) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      std::memcpy(&address.sin6_addr, msg + offset, 16);
      sum += address.sin6_family;
    }
    offset += data_length;
  }
  return sum;
}

void Report(benchmark::State& state, size_t answers, uint64_t allocations) {
  // Answers walked is iterations times corpus messages. For example, 1000 iterations over the 5
  // messages gives 5000.
  const double walked = static_cast<double>(state.iterations()) * static_cast<double>(answers);
  state.counters["answers_per_second"] = benchmark::Counter(walked, benchmark::Counter::kIsRate);
  state.counters["allocations_per_answer"] = static_cast<double>(allocations) / walked;
}

void BM_KuvoDnsWalk(benchmark::State& state) {
  const auto corpus = Corpus();
  uint64_t sum = 0;
  // Read after `Corpus` has built the messages, so only allocations made while walking are
  // counted.
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& answer : corpus) {
      kuvo_dns_walk_step_t failed;
      // Any non-zero result ends the run, because a walk that fails partway would time less work
      // than the plain walk.
      if (kuvo_dns_answer_walk(answer.data(), answer.size(), Count, &sum, &failed) != 0) {
        state.SkipWithError("answer did not parse");
        return;
      }
    }
  }
  const uint64_t allocations = g_allocations.load() - before;
  benchmark::DoNotOptimize(sum);
  Report(state, corpus.size(), allocations);
}

void BM_PlainDnsWalk(benchmark::State& state) {
  const auto corpus = Corpus();
  uint64_t sum = 0;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& answer : corpus) {
      sum += PlainWalk(answer.data(), answer.size());
    }
    benchmark::DoNotOptimize(sum);
  }
  const uint64_t allocations = g_allocations.load() - before;
  Report(state, corpus.size(), allocations);
}

BENCHMARK(BM_KuvoDnsWalk);
BENCHMARK(BM_PlainDnsWalk);

}  // namespace

BENCHMARK_MAIN();
