#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filter/store.h"

namespace filter {
namespace {

// A small pool of addresses and names, so that random filters and random
// queries meet often: the same host in both families, the IPv4-mapped form,
// neighbours inside and outside the ranges below. The mapped forms are written
// in hex, because a range text with a dot is read as IPv4.
const char* const kIPv4Hosts[] = {"203.0.113.5", "203.0.113.6", "10.1.2.3", "192.168.1.1", "198.51.100.77"};
const char* const kIPv6Hosts[] = {"2001:db8::5", "2001:db8::6", "::ffff:cb00:7105", "::ffff:a01:203", "fe80::1"};
const char* const kIPv4Ranges[] = {"203.0.113.0/24", "10.0.0.0/8", "0.0.0.0/0", "198.51.100.64/26", "192.168.1.1/31"};
const char* const kIPv6Ranges[] = {"2001:db8::/32", "::ffff:0:0/96", "::/0", "2001:db8::4/126", "fe80::/10"};
const char* const kNames[] = {"chrome.exe", "firefox.exe", "", "skype.exe"};
const uint16_t kPorts[] = {443, 80, 25, 53};

template <size_t N>
const char* Pick(std::mt19937& random, const char* const (&pool)[N]) {
  return pool[std::uniform_int_distribution<size_t>(0, N - 1)(random)];
}

std::unique_ptr<query::Cidr> Range(const std::string& text) {
  query::Cidr::CidrError error;
  std::string error_text;
  auto range = query::Cidr::Create(text, error, error_text);
  EXPECT_TRUE(range) << text << ": " << error_text;
  return range;
}

util::Address Remote(const std::string& text, uint16_t port) {
  const int32_t family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
  util::Address::AddressError error;
  std::string error_text;
  auto address = util::Address::Create(family, text, port, error, error_text);
  EXPECT_TRUE(address) << text << ": " << error_text;
  return address ? *address : util::Address();
}

// Mostly learned-style single hosts (so the index is exercised with duplicates
// and mapped forms), mixed with the criteria the presets use.
std::shared_ptr<Process> RandomFilter(std::mt19937& random) {
  auto filter = std::make_shared<Process>(static_cast<Action>(random() % 3));
  const unsigned shape = random() % 8;
  const unsigned ranges = shape < 4 ? 1 + (shape == 3) : random() % 3;
  for (unsigned i = 0; i < ranges; ++i) {
    const bool single = shape < 4 || random() % 2 == 0;
    const bool ipv4 = random() % 2 == 0;
    filter->AddRange(Range(single ? (ipv4 ? Pick(random, kIPv4Hosts) : Pick(random, kIPv6Hosts))
                                  : (ipv4 ? Pick(random, kIPv4Ranges) : Pick(random, kIPv6Ranges))));
  }
  if (shape >= 4 && random() % 2 == 0) {
    filter->AddName(Pick(random, kNames));
  }
  if (shape >= 4 && random() % 3 == 0) {
    filter->AddPort(htons(kPorts[random() % 4]));
  }
  return filter;
}

// The plain first-match scan that the store's answers must equal.
std::shared_ptr<Container<Process>> Reference(const std::vector<std::shared_ptr<Container<Process>>>& containers,
                                              const std::string& name, const util::Address& remote) {
  for (const auto& container : containers) {
    if (container->filter()->Matches(name, remote)) {
      return container;
    }
  }
  return nullptr;
}

std::shared_ptr<Container<Process>> Match(Store& store, const std::string& name, const util::Address& remote,
                                          std::string& kind) {
  kind = "none";
  return store.MatchProcess(
      name, remote, [&kind](const std::shared_ptr<Ignore<Process>>&) { kind = "ignore"; },
      [&kind](const std::shared_ptr<Block<Process>>&) { kind = "block"; },
      [&kind](const std::shared_ptr<Redirect<Process>>&) { kind = "redirect"; });
}

std::string KindOf(const std::shared_ptr<Container<Process>>& container) {
  if (!container) {
    return "none";
  }
  static const char* const kKinds[] = {"ignore", "block", "redirect"};
  return kKinds[static_cast<int>(container->filter()->action())];
}

// Every query is asked of the store after each growth step and after a
// clear, so the index is compared while it grows and once rebuilt.
TEST(StoreReferenceTest, FirstMatchEqualsLinearScanOnRandomRuleSets) {
  std::mt19937 random(20261212);
  for (int round = 0; round < 200; ++round) {
    Store store;
    std::vector<std::shared_ptr<Container<Process>>> containers;
    if (round % 2 == 1) {
      store.AddProcess(MakeContainer(RandomFilter(random), nullptr));
      store.Clear();
    }
    const int size = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < size; ++i) {
      containers.push_back(MakeContainer(RandomFilter(random), nullptr));
      store.AddProcess(containers.back());
      for (int query = 0; query < 8; ++query) {
        const bool ipv4 = random() % 2 == 0;
        const util::Address remote =
            Remote(ipv4 ? Pick(random, kIPv4Hosts) : Pick(random, kIPv6Hosts), kPorts[random() % 4]);
        const std::string name = Pick(random, kNames);
        std::string kind;
        const auto expected = Reference(containers, name, remote);
        ASSERT_EQ(Match(store, name, remote, kind), expected)
            << "round " << round << ", " << containers.size() << " containers, " << name << " -> "
            << remote.ToString();
        EXPECT_EQ(kind, KindOf(expected));
      }
    }
  }
}

}  // namespace
}  // namespace filter
