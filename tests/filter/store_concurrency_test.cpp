/*
 * Appends process containers on one thread while another thread matches against them, to check
 * that each match sees a consistent list and that results stay stable.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "filter/store.h"

namespace filter {
namespace {

constexpr int kContainers = 2000;

// Each container's filter matches only the given name and has no redirect server.
std::shared_ptr<Container<Process>> NamedContainer(const std::string& name, Action action) {
  auto filter = std::make_shared<Process>(action);
  filter->AddName(name);
  return MakeContainer<Process>(filter, nullptr);
}

// The engine appends while the proxy matches on another thread: every match
// sees a consistent list, and once a name has matched, the same (first)
// container keeps answering for it.
TEST(StoreConcurrencyTest, AddProcessWhileMatching) {
  Store store;
  util::Address::AddressError error;
  std::string error_text;
  const auto remote = util::Address::Create(AF_INET, "203.0.113.5", 443, error, error_text);
  ASSERT_TRUE(remote);

  // The count of name pairs fully appended so far. Release on store and acquire on load make every
  // container counted here visible to the reader.
  std::atomic<int> added{0};
  std::thread writer([&] {
    for (int i = 0; i < kContainers; ++i) {
      store.AddProcess(NamedContainer("app" + std::to_string(i) + ".exe", Action::REDIRECT));
      // A later duplicate must never shadow the first one.
      store.AddProcess(NamedContainer("app" + std::to_string(i) + ".exe", Action::BLOCK));
      added.store(i + 1, std::memory_order_release);
    }
  });

  std::vector<std::shared_ptr<Container<Process>>> first_seen(kContainers);
  int blocks = 0;
  int redirects = 0;
  int matched = 0;
  while (matched < kContainers) {
    const int known = added.load(std::memory_order_acquire);
    for (int i = matched; i < known; ++i) {
      // The query is upper-cased, while the filter name is lower-case, so the match must ignore
      // case.
      auto container = store.MatchProcess(
          "APP" + std::to_string(i) + ".EXE", *remote, nullptr,
          [&blocks](const std::shared_ptr<Block<Process>>&) { ++blocks; },
          [&redirects](const std::shared_ptr<Redirect<Process>>&) { ++redirects; });
      ASSERT_TRUE(container) << i;
      first_seen[i] = container;
    }
    matched = known;
    if (known > 0) {
      // Re-asks a name that matched earlier, with no callbacks, and expects the identical
      // container, not the later BLOCK duplicate.
      const int probe = known / 2;
      EXPECT_EQ(store.MatchProcess("app" + std::to_string(probe) + ".exe", *remote, nullptr, nullptr, nullptr),
                first_seen[probe]);
    }
  }
  writer.join();

  EXPECT_EQ(blocks, 0);
  // Each name is matched through callbacks exactly once, so exactly kContainers redirect calls are
  // expected and no block calls.
  EXPECT_EQ(redirects, kContainers);
  // A sample taken after the writer has finished, stepping by 97, confirms that the first answers
  // held once all duplicates were in.
  for (int i = 0; i < kContainers; i += 97) {
    EXPECT_EQ(store.MatchProcess("app" + std::to_string(i) + ".exe", *remote, nullptr, nullptr, nullptr),
              first_seen[i]);
  }
}

}  // namespace
}  // namespace filter
