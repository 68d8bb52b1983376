// Decisions of filter::Store with preset rules and a growing number of
// learned single-address containers, against a plain first-match scan over
// the same containers (what the store did before it indexed hosts).
//
// Two rule sets: the "all computer" preset as the engine installs it (rule 7
// aggregated under rule 2), whose catch-all decides before any learned
// container is reached; and the torrent preset alone, where connections to
// learned and unknown addresses walk past every learned container.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "filter/container.h"
#include "filter/store.h"
#include "tarnvale/preset.h"
#include "util/logging.h"

namespace {

using filter::Container;
using filter::Process;

std::shared_ptr<util::Address> MakeAddress(int family, const std::string& text, uint16_t port) {
  util::Address::AddressError error;
  std::string error_text;
  return util::Address::Create(family, text, port, error, error_text);
}

// The n-th learned address: IPv4 for even n, IPv6 for odd n.
std::string LearnedText(size_t n) {
  char text[64];
  if (n % 2 == 0) {
    snprintf(text, sizeof(text), "100.%zu.%zu.%zu", (n >> 17) & 0xFF, (n >> 9) & 0xFF, (n >> 1) & 0xFF);
  } else {
    snprintf(text, sizeof(text), "2001:db8:%zx::%zx", n >> 16, n & 0xFFFF);
  }
  return text;
}

struct Setup {
  filter::Store store;
  std::vector<std::shared_ptr<Container<Process>>> containers;
  std::vector<std::pair<std::string, std::shared_ptr<util::Address>>> queries;

  void Add(std::shared_ptr<Container<Process>> container) {
    containers.push_back(container);
    store.AddProcess(std::move(container));
  }
};

std::unique_ptr<Setup> MakeSetup(bool all_computer, size_t learned) {
  auto setup = std::make_unique<Setup>();
  auto server = MakeAddress(AF_INET, "127.0.0.1", 1080);
  std::vector<std::shared_ptr<tarnvale::Rule>> rules = {std::make_shared<tarnvale::RedirectTorrentApplications>()};
  if (all_computer) {
    rules.push_back(std::make_shared<tarnvale::RedirectAllComputer>());
  }
  for (const auto& rule : rules) {
    for (const auto& process : rule->process_filters()) {
      setup->Add(filter::MakeContainer(process, server));
    }
  }
  for (size_t n = 0; n < learned; ++n) {
    query::Cidr::CidrError error;
    std::string error_text;
    auto process = std::make_shared<Process>(filter::Action::REDIRECT);
    process->AddRange(query::Cidr::Create(LearnedText(n), error, error_text));
    setup->Add(filter::MakeContainer(process, server));
  }
  // Browsers to learned hosts, a torrent client, mail, a private address and hosts never learned.
  const char* const kNames[] = {"chrome.exe", "qbittorrent.exe", "firefox.exe", "svchost.exe"};
  for (size_t i = 0; i < 64; ++i) {
    const size_t n = (i * 7919) % (learned + learned / 8 + 1);
    const std::string text = LearnedText(n);
    const uint16_t port = i % 16 == 3 ? 587 : 443;
    setup->queries.emplace_back(kNames[i % 4],
                                MakeAddress(text.find(':') == std::string::npos ? AF_INET : AF_INET6, text, htons(port)));
  }
  setup->queries.emplace_back("chrome.exe", MakeAddress(AF_INET, "192.168.1.20", htons(443)));
  return setup;
}

template <typename T>
void Ignore(const std::shared_ptr<T>&) {}

std::shared_ptr<Container<Process>> LinearMatch(const Setup& setup, const std::string& name,
                                                const util::Address& remote) {
  // Lower-cased like the store does, so both pay for the same work around the scan.
  std::string lower = util::ToLower(name);
  for (const auto& container : setup.containers) {
    if (container->filter()->Matches(lower, remote)) {
      return container;
    }
  }
  return nullptr;
}

void Report(benchmark::State& state, size_t queries) {
  state.counters["decisions_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(queries), benchmark::Counter::kIsRate);
}

void BM_StoreMatch(benchmark::State& state) {
  auto setup = MakeSetup(state.range(0) != 0, static_cast<size_t>(state.range(1)));
  for (const auto& query : setup->queries) {
    if (setup->store.MatchProcess(query.first, *query.second, nullptr, nullptr, nullptr) !=
        LinearMatch(*setup, query.first, *query.second)) {
      state.SkipWithError("store and linear scan disagree");
      return;
    }
  }
  for (auto _ : state) {
    for (const auto& query : setup->queries) {
      benchmark::DoNotOptimize(setup->store.MatchProcess(query.first, *query.second, Ignore<filter::Ignore<Process>>,
                                                         Ignore<filter::Block<Process>>,
                                                         Ignore<filter::Redirect<Process>>));
    }
  }
  Report(state, setup->queries.size());
}

void BM_LinearMatch(benchmark::State& state) {
  auto setup = MakeSetup(state.range(0) != 0, static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    for (const auto& query : setup->queries) {
      benchmark::DoNotOptimize(LinearMatch(*setup, query.first, *query.second));
    }
  }
  Report(state, setup->queries.size());
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int all_computer : {1, 0}) {
    for (int learned : {10, 1000, 100000}) {
      b->Args({all_computer, learned});
    }
  }
  b->ArgNames({"all_computer", "learned"});
}

BENCHMARK(BM_StoreMatch)->Apply(Sizes);
BENCHMARK(BM_LinearMatch)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
