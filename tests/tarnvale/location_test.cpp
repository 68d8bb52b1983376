#include "tarnvale/location.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace tarnvale {
namespace {

TEST(LocationTest, TableOfTwentyLoopbackServers) {
  const auto locations = CreateLocations();
  ASSERT_EQ(locations.size(), 20u);
  std::set<std::string> servers;
  int32_t previous_id = 0;
  for (const auto& location : locations) {
    SCOPED_TRACE(location->name());
    EXPECT_GT(location->id(), previous_id) << "not in ascending id order";
    previous_id = location->id();
    const auto& server = location->server();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->Family(), AF_INET);
    uint8_t bytes[16];
    // CopyTo writes a full 16-byte sockaddr_in, in which bytes 2 and 3 hold the port in network
    // order, so every server uses one port.
    ASSERT_EQ(server->CopyTo(bytes, sizeof(bytes)), 16u);
    EXPECT_EQ(bytes[2], 0x04);
    EXPECT_EQ(bytes[3], 0x38);
    const std::string expected =
        location->id() == 1019 ? "127.20.0.200" : "127.20.0." + std::to_string(location->id());
    EXPECT_EQ(server->ToString(), expected);
    servers.insert(server->ToString());
    EXPECT_THAT(location->name(), ::testing::MatchesRegex("[A-Za-z ]+, [A-Za-z ]+|Watch BBC iPlayer"));
  }
  EXPECT_EQ(servers.size(), 20u);
  EXPECT_EQ(locations.front()->name(), "Australia, Sydney");
  EXPECT_EQ(locations[16]->id(), 17);
  EXPECT_EQ(locations[16]->name(), "USA, Miami");
  EXPECT_EQ(locations.back()->id(), 1019);
}

TEST(LocationDeathTest, UnparseableServerIsAFailedCheck) {
  // 256 is out of range for an address octet.
  EXPECT_EXIT(Location(1, "Nowhere, Nothing", "127.20.0.256"), ::testing::ExitedWithCode(37),
              ::testing::Eq("FATAL: CHECK failed: (error) == (util::Address::AddressError::NONE): \n"));
}

}  // namespace
}  // namespace tarnvale
