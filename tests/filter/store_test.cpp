/*
 * Unit tests of filter::Store and its Process and Dns filters. The fixture wraps each filter in a
 * container that carries a fixed server address, appends it to its own store, and routes matches
 * through callbacks that record their kind and container. Tests can then check both the returned
 * container and which single callback ran. Separate tests cover the failed check for a null range
 * and the shared store instance.
 */
#include "filter/store.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace filter {
namespace {

// The family is chosen by whether the text contains a colon. Bad text fails the test and yields a
// default Address.
util::Address Remote(const std::string& text, uint16_t port) {
  const int32_t family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
  util::Address::AddressError error;
  std::string error_text;
  auto address = util::Address::Create(family, text, port, error, error_text);
  EXPECT_TRUE(address) << error_text;
  return address ? *address : util::Address();
}

// Returns null on bad text without failing the test. Callers here pass only valid ranges.
std::unique_ptr<query::Cidr> Range(const std::string& text) {
  query::Cidr::CidrError error;
  std::string error_text;
  return query::Cidr::Create(text, error, error_text);
}

std::shared_ptr<util::Address> Server() {
  util::Address::AddressError error;
  std::string error_text;
  return util::Address::Create(AF_INET, "127.20.0.1", 1080, error, error_text);
}

// Records which callback ran and with which container.
class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Container<Process>> MatchProcess(const std::string& name, const util::Address& remote) {
    // Clearing first means calls_ holds only this match's callbacks, so an empty calls_ proves no
    // callback ran.
    calls_.clear();
    return store_.MatchProcess(
        name, remote, [this](const std::shared_ptr<Ignore<Process>>& c) { Record("ignore", c.get()); },
        [this](const std::shared_ptr<Block<Process>>& c) { Record("block", c.get()); },
        [this](const std::shared_ptr<Redirect<Process>>& c) { Record("redirect", c.get()); });
  }

  std::shared_ptr<Container<Dns>> MatchDns(const std::string& name) {
    calls_.clear();
    return store_.MatchDns(
        name, [this](const std::shared_ptr<Ignore<Dns>>& c) { Record("ignore", c.get()); },
        [this](const std::shared_ptr<Block<Dns>>& c) { Record("block", c.get()); },
        [this](const std::shared_ptr<Redirect<Dns>>& c) { Record("redirect", c.get()); });
  }

  std::shared_ptr<Container<Process>> AddProcess(std::shared_ptr<Process> filter) {
    auto container = MakeContainer(std::move(filter), Server());
    store_.AddProcess(container);
    return container;
  }

  std::shared_ptr<Container<Dns>> AddDomains(Action action, const std::vector<std::string>& domains) {
    auto filter = std::make_shared<Dns>(action);
    for (const std::string& domain : domains) {
      filter->AddDomain(domain);
    }
    auto container = MakeContainer(filter, Server());
    store_.AddDns(container);
    return container;
  }

  // A raw pointer is enough to compare container identity with get().
  void Record(const std::string& kind, const void* container) {
    calls_.push_back(kind);
    last_ = container;
  }

  Store store_;
  std::vector<std::string> calls_;
  const void* last_ = nullptr;
};

TEST_F(StoreTest, EmptyOrClearedStoreMatchesNothing) {
  EXPECT_EQ(MatchProcess("chrome.exe", Remote("203.0.113.5", 443)), nullptr);
  EXPECT_EQ(MatchDns("www.example.com"), nullptr);
  EXPECT_TRUE(calls_.empty());

  // A Process filter with no criteria matches any name and remote, and a domain list holding only
  // the empty string matches any name. Both must still vanish after Clear.
  AddProcess(std::make_shared<Process>(Action::REDIRECT));
  AddDomains(Action::REDIRECT, {""});
  ASSERT_NE(MatchProcess("chrome.exe", Remote("203.0.113.5", 443)), nullptr);
  store_.Clear();
  EXPECT_EQ(MatchProcess("chrome.exe", Remote("203.0.113.5", 443)), nullptr);
  EXPECT_EQ(MatchDns("www.example.com"), nullptr);
  EXPECT_TRUE(calls_.empty());
}

// For "chrome.exe", the BLOCK name filter wins over the catch-all IGNORE because it was appended
// first. For "curl", the IGNORE wins. The REDIRECT appended third is never reached.
TEST_F(StoreTest, FirstAppendedMatchWinsWhateverTheAction) {
  auto names = std::make_shared<Process>(Action::BLOCK);
  names->AddName("chrome.exe");
  auto everything = std::make_shared<Process>(Action::IGNORE);
  auto first = AddProcess(names);
  auto second = AddProcess(everything);
  auto third = AddProcess(std::make_shared<Process>(Action::REDIRECT));

  EXPECT_EQ(MatchProcess("chrome.exe", Remote("203.0.113.5", 443)), first);
  EXPECT_EQ(calls_, std::vector<std::string>{"block"});
  EXPECT_EQ(last_, first.get());
  EXPECT_EQ(MatchProcess("curl", Remote("203.0.113.5", 443)), second);
  EXPECT_EQ(calls_, std::vector<std::string>{"ignore"});
  EXPECT_EQ(last_, second.get());

  auto ignore = AddDomains(Action::IGNORE, {"example.com"});
  auto redirect = AddDomains(Action::REDIRECT, {"www.example.com", ""});
  EXPECT_EQ(MatchDns("www.example.com"), ignore);
  EXPECT_EQ(calls_, std::vector<std::string>{"ignore"});
  EXPECT_EQ(MatchDns("example.org"), redirect);
  EXPECT_EQ(calls_, std::vector<std::string>{"redirect"});
}

TEST_F(StoreTest, RedirectCarriesTheServerAndSharesTheFilter) {
  auto filter = std::make_shared<Process>(Action::REDIRECT);
  auto container = AddProcess(filter);
  std::shared_ptr<Redirect<Process>> seen;
  // Only the redirect callback is given, and the others are nullptr. The container it receives
  // shares the very filter object and carries the server.
  store_.MatchProcess("x", Remote("203.0.113.5", 443), nullptr, nullptr,
                      [&seen](const std::shared_ptr<Redirect<Process>>& c) { seen = c; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->filter(), filter);
  ASSERT_TRUE(seen->address());
  EXPECT_EQ(seen->address()->ToString(), "127.20.0.1");
  // Port() is compared in network byte order, hence htons.
  EXPECT_EQ(seen->address()->Port(), htons(1080));
}

TEST_F(StoreTest, DomainsMatchAtLabelBoundariesAfterLowerCasing) {
  // Domains match whole trailing labels. For example, "notbbc.co.uk" fails even though it ends in
  // "bbc.co.uk", and "co.uk" alone fails. The upper-case "BBC" in the rule still matches
  // lower-case names.
  AddDomains(Action::REDIRECT, {"BBC.co.uk", "bbci.co.uk"});
  struct Case {
    std::string name;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"bbc.co.uk", true},        {"www.bbc.co.uk", true},   {"WWW.BBC.CO.UK", true},
      {"a.b.bbci.co.uk", true},   {"notbbc.co.uk", false},   {"bbc.co.uk.evil", false},
      {"co.uk", false},           {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchDns(c.name) != nullptr, c.matches) << c.name;
  }

  store_.Clear();
  // A filter with no domains matches nothing, which is unlike a list holding only the empty
  // domain.
  AddDomains(Action::REDIRECT, {});
  EXPECT_EQ(MatchDns("www.bbc.co.uk"), nullptr) << "a filter without domains matches nothing";
  AddDomains(Action::REDIRECT, {""});
  EXPECT_NE(MatchDns(""), nullptr);
  EXPECT_NE(MatchDns("anything.example"), nullptr);
}

TEST_F(StoreTest, ProcessCriteria) {
  auto chrome = std::make_shared<Process>(Action::REDIRECT);
  chrome->AddName("Chrome.exe");
  auto mail = std::make_shared<Process>(Action::IGNORE);
  for (uint16_t port : {25, 465, 587}) {
    mail->AddPort(htons(port));
  }
  auto private_range = std::make_shared<Process>(Action::BLOCK);
  private_range->AddRange(Range("10.0.0.0/8"));
  // Every criterion set on a filter must hold at once: the name, the port and the range.
  auto all = std::make_shared<Process>(Action::BLOCK);
  all->AddName("curl");
  all->AddPort(htons(443));
  all->AddRange(Range("203.0.113.0/24"));

  struct Case {
    std::shared_ptr<Process> filter;
    std::string name;
    std::string address;
    uint16_t port;
    bool matches;
  };
  const std::vector<Case> cases = {
      {chrome, "chrome.exe", "203.0.113.5", 443, true},
      {chrome, "chrome.exe", "2001:db8::1", 53, true},
      {chrome, "chrome.ex", "203.0.113.5", 443, false},
      {chrome, "chrome.exe2", "203.0.113.5", 443, false},
      {mail, "anything", "203.0.113.5", 587, true},
      {mail, "", "10.0.0.1", 25, true},
      {mail, "anything", "203.0.113.5", 443, false},
      {private_range, "any", "10.1.2.3", 9, true},
      {private_range, "any", "11.1.2.3", 9, false},
      {private_range, "any", "2001:db8::1", 9, false},
      {all, "curl", "203.0.113.5", 443, true},
      {all, "wget", "203.0.113.5", 443, false},
      {all, "curl", "203.0.113.5", 80, false},
      {all, "curl", "198.51.100.1", 443, false},
  };
  for (const Case& c : cases) {
    // These calls bypass the store and ask each filter directly.
    EXPECT_EQ(c.filter->Matches(c.name, Remote(c.address, c.port)), c.matches)
        << c.name << " " << c.address << ":" << c.port;
  }

  // Through the store the process name is lower-cased before comparing.
  AddProcess(chrome);
  EXPECT_NE(MatchProcess("CHROME.EXE", Remote("203.0.113.5", 443)), nullptr);
  EXPECT_EQ(MatchProcess("firefox.exe", Remote("203.0.113.5", 443)), nullptr);
}

// Null containers are dropped rather than appended, so later matches find nothing.
TEST_F(StoreTest, EmptyContainersAreNotAppended) {
  store_.AddProcess(nullptr);
  store_.AddDns(nullptr);
  EXPECT_EQ(MatchProcess("x", Remote("203.0.113.5", 443)), nullptr);
  EXPECT_EQ(MatchDns("x"), nullptr);
}

TEST(StoreDeathTest, AddingAMissingRangeIsAFailedCheck) {
  Process filter(Action::IGNORE);
  // A failed CHECK exits with code 37 and prints a message that names the condition and the
  // method.
  EXPECT_EXIT(filter.AddRange(nullptr), ::testing::ExitedWithCode(37),
              ::testing::HasSubstr("CHECK failed: range: Process::AddRange: no range\n"));
}

TEST(StoreInstanceTest, IsOneSharedStore) {
  const std::shared_ptr<Store>& store = Store::Instance();
  ASSERT_TRUE(store);
  // Every call to Instance returns the same store.
  EXPECT_EQ(store.get(), Store::Instance().get());
}

}  // namespace
}  // namespace filter
