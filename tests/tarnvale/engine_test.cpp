/*
 * Exercises Engine::Select, which turns a rule id and a location id into entries in the shared
 * filter::Store, by asking that store what it decides for process connections and DNS queries.
 * Recorder supplies the three store callbacks and keeps the last decision, so Connect and Query
 * report "none" when no callback ran. The store is a process-wide singleton, cleared before and
 * after each test and by some tests between Selects, while engine_ lives on across Selects within
 * one test. Locations map to loopback servers 127.20.0.<id>, and id 1019 maps to 127.20.0.200.
 */
#include "tarnvale/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "filter/store.h"

namespace tarnvale {
namespace {

// Create reports failure through error and error_text. On failure the test records it and gets a
// default Address, so callers can go on.
util::Address Remote(const std::string& text, uint16_t port) {
  util::Address::AddressError error;
  std::string error_text;
  auto address = util::Address::Create(AF_INET, text, port, error, error_text);
  EXPECT_TRUE(address) << error_text;
  return address ? *address : util::Address();
}

// What the store decides for a connection or a query: the callback that ran
// and, for a redirect, the server it goes to.
struct Decision {
  std::string action;
  std::string server;
  bool operator==(const Decision& other) const { return action == other.action && server == other.server; }
};

std::ostream& operator<<(std::ostream& out, const Decision& decision) {
  return out << decision.action << " " << decision.server;
}

template <typename T>
struct Recorder {
  Decision decision{"none", ""};
  // The lambdas capture this, so a Recorder must stay where it was built; callbacks copied into
  // another object would still write to the original.
  filter::Store::OnIgnore<T> on_ignore = [this](const auto&) { decision = {"ignore", ""}; };
  filter::Store::OnBlock<T> on_block = [this](const auto&) { decision = {"block", ""}; };
  filter::Store::OnRedirect<T> on_redirect = [this](const auto& redirect) {
    decision = {"redirect", redirect->address()->ToString()};
  };
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { store_->Clear(); }
  void TearDown() override { store_->Clear(); }

  Decision Connect(const std::string& process, const std::string& address, uint16_t port) {
    Recorder<filter::Process> recorder;
    store_->MatchProcess(process, Remote(address, port), recorder.on_ignore, recorder.on_block,
                         recorder.on_redirect);
    return recorder.decision;
  }

  Decision Query(const std::string& name) {
    Recorder<filter::Dns> recorder;
    store_->MatchDns(name, recorder.on_ignore, recorder.on_block, recorder.on_redirect);
    return recorder.decision;
  }

  // error_ gets a marker first, so a test can tell whether Select wrote to it.
  int32_t Select(int32_t rule, int32_t location) {
    error_ = "untouched";
    return engine_.Select(rule, location, error_);
  }

  // A reference to the process-wide store, shared by every test.
  const std::shared_ptr<filter::Store>& store_ = filter::Store::Instance();
  Engine engine_;
  std::string error_;
};

TEST_F(EngineTest, Registries) {
  // Location ids are not dense: 0, 20 and 1018 are absent while 1019 is present.
  EXPECT_EQ(engine_.locations().size(), 20u);
  EXPECT_EQ(engine_.locations().count(0), 0u);
  EXPECT_EQ(engine_.locations().count(20), 0u);
  EXPECT_EQ(engine_.locations().count(1018), 0u);
  ASSERT_EQ(engine_.locations().count(1019), 1u);
  EXPECT_EQ(engine_.locations().at(1019)->name(), "Watch BBC iPlayer");
  ASSERT_EQ(engine_.rules().size(), 8u);
  // Each map key must equal the id of the rule stored under it.
  for (const auto& [id, rule] : engine_.rules()) {
    EXPECT_EQ(rule->id(), id);
  }
}

TEST_F(EngineTest, AllComputerDecisions) {
  ASSERT_EQ(Select(2, 1), Engine::kSelected);
  EXPECT_EQ(error_, "untouched");
  const Decision ignore{"ignore", ""};
  const Decision tunnel{"redirect", "127.20.0.1"};
  EXPECT_EQ(Connect("curl", "192.168.1.10", 443), ignore);
  EXPECT_EQ(Connect("curl", "10.200.0.1", 80), ignore);
  EXPECT_EQ(Connect("curl", "172.31.0.1", 80), ignore);
  EXPECT_EQ(Connect("svchost.exe", "239.255.255.250", 1900), ignore);
  EXPECT_EQ(Connect("svchost.exe", "255.255.255.255", 67), ignore);
  EXPECT_EQ(Connect("outlook.exe", "203.0.113.5", 587), ignore);
  EXPECT_EQ(Connect("outlook.exe", "203.0.113.5", 25), ignore);
  EXPECT_EQ(Connect("outlook.exe", "203.0.113.5", 465), ignore);
  EXPECT_EQ(Connect("curl", "203.0.113.5", 443), tunnel);
  EXPECT_EQ(Connect("curl", "172.32.0.1", 443), tunnel);
  EXPECT_EQ(Query("www.example.com"), tunnel);
}

// Rule 7 is brought in ahead of rule 2, so a torrent application goes to its
// own location even on a mail port or a private address.
TEST_F(EngineTest, AllComputerPlacesTorrentApplicationsFirst) {
  ASSERT_EQ(Select(2, 1), Engine::kSelected);
  // The mail port 25 and the private address below would be ignored by rule 2, but rule 7's
  // redirect to location 11 sits ahead of those ignores.
  EXPECT_EQ(Connect("qBittorrent.exe", "203.0.113.5", 6881), (Decision{"redirect", "127.20.0.11"}));
  EXPECT_EQ(Connect("utorrent.exe", "203.0.113.5", 25), (Decision{"redirect", "127.20.0.11"}));
  EXPECT_EQ(Connect("utorrent.exe", "192.168.1.10", 443), (Decision{"redirect", "127.20.0.11"}));
  EXPECT_EQ(Connect("curl", "203.0.113.5", 443), (Decision{"redirect", "127.20.0.1"}));
}

// Each Select consumes one step of rule 7's round-robin; the first match is
// always the earliest container, so the store is cleared between calls.
TEST_F(EngineTest, TorrentRoundRobinAcrossSelects) {
  std::vector<std::string> servers;
  for (int i = 0; i < 3; ++i) {
    // Clearing makes the entries of this Select the first match.
    store_->Clear();
    ASSERT_EQ(Select(7, 0), Engine::kSelected);
    servers.push_back(Connect("deluge.exe", "203.0.113.5", 443).server);
  }
  // 11, 9, 11 is rule 7's NextLocation sequence, advanced once per Select on the same engine.
  EXPECT_EQ(servers, (std::vector<std::string>{"127.20.0.11", "127.20.0.9", "127.20.0.11"}));
  EXPECT_EQ(Connect("curl", "203.0.113.5", 443).action, "none");

  store_->Clear();
  ASSERT_EQ(Select(2, 3), Engine::kSelected);
  // Rule 2 brings in rule 7, whose fourth step gives 9; location 3 applies only to rule 2's own
  // entries.
  EXPECT_EQ(Connect("deluge.exe", "203.0.113.5", 443).server, "127.20.0.9");
}

TEST_F(EngineTest, ApplicationPresetsMatchByLowerCasedName) {
  ASSERT_EQ(Select(3, 5), Engine::kSelected);
  EXPECT_EQ(Connect("Chrome.EXE", "198.51.100.7", 8443), (Decision{"redirect", "127.20.0.5"}));
  // A private address on port 53 is still redirected, so rule 3 keeps no ignore exceptions.
  EXPECT_EQ(Connect("chrome.exe", "10.0.0.1", 53), (Decision{"redirect", "127.20.0.5"}));
  EXPECT_EQ(Connect("firefox.exe", "198.51.100.7", 443).action, "none");
  EXPECT_EQ(Query("www.example.com").action, "none");

  ASSERT_EQ(Select(4, 6), Engine::kSelected);
  EXPECT_EQ(Connect("WaterFox.exe", "198.51.100.7", 443), (Decision{"redirect", "127.20.0.6"}));
  ASSERT_EQ(Select(8, 1019), Engine::kSelected);
  // Location 1019 maps to 127.20.0.200.
  EXPECT_EQ(Connect("Skype.exe", "198.51.100.7", 443), (Decision{"redirect", "127.20.0.200"}));
}

TEST_F(EngineTest, StreamingPresetUsesItsOwnLocation) {
  ASSERT_EQ(Select(1, 500), Engine::kSelected);
  EXPECT_EQ(error_, "untouched");
  // Upper-case names and a subdomain of a second domain both match.
  EXPECT_EQ(Query("WWW.BBC.CO.UK"), (Decision{"redirect", "127.20.0.200"}));
  EXPECT_EQ(Query("static.files.bbci.co.uk"), (Decision{"redirect", "127.20.0.200"}));
  EXPECT_EQ(Query("www.example.com").action, "none");
  EXPECT_EQ(Connect("curl", "203.0.113.5", 443).action, "none");
}

TEST_F(EngineTest, FailuresLeaveTheStoreUnchanged) {
  struct Case {
    int32_t rule;
    int32_t location;
    int32_t code;
    std::string error;
  };
  // Rule 8 with location 0 fails, unlike rule 1 with location 500.
  const std::vector<Case> cases = {
      {99, 1, Engine::kRuleNotFound, "Unable to find rule: 99"},
      {0, 1, Engine::kRuleNotFound, "Unable to find rule: 0"},
      {3, 500, Engine::kLocationNotFound, "Unable to find location: 500"},
      {8, 0, Engine::kLocationNotFound, "Unable to find location: 0"},
      // Rule 7 would have been appended ahead of rule 2 before the failure.
      {2, 500, Engine::kLocationNotFound, "Unable to find location: 500"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Select(c.rule, c.location), c.code) << c.rule << "@" << c.location;
    EXPECT_EQ(error_, c.error);
    // These two processes are matched by rules 7 and 3, so any entry left behind by a failed
    // Select would show here.
    EXPECT_EQ(Connect("utorrent.exe", "203.0.113.5", 443).action, "none") << c.rule << "@" << c.location;
    EXPECT_EQ(Connect("chrome.exe", "203.0.113.5", 443).action, "none") << c.rule << "@" << c.location;
  }
}

// Selects only ever append: an earlier rule keeps priority over a later one.
TEST_F(EngineTest, LaterSelectsAppendBehindEarlierOnes) {
  ASSERT_EQ(Select(3, 2), Engine::kSelected);
  ASSERT_EQ(Select(2, 1), Engine::kSelected);
  // Rule 2 would ignore this private address, but rule 3's redirect was added first and wins.
  EXPECT_EQ(Connect("chrome.exe", "192.168.1.10", 443), (Decision{"redirect", "127.20.0.2"}));
  EXPECT_EQ(Connect("curl", "192.168.1.10", 443).action, "ignore");
}

}  // namespace
}  // namespace tarnvale
