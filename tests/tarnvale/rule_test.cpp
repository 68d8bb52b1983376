/*
 * Checks the preset rules: NextLocation steps through a rule's locations and wraps, the preset
 * classes carry ids 1 to 8 with their names in a fixed order, and the torrent preset has one
 * process filter of 40 names in a fixed order and no DNS filters.
 */
#include "tarnvale/rule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "tarnvale/preset.h"

namespace tarnvale {
namespace {

TEST(RuleTest, NextLocationAdvancesFirstAndWraps) {
  RedirectTorrentApplications torrent;
  // The rule advances before it returns, so the first answer is not the first entry; with {4, 5,
  // 6} below the calls give 5, 6, 4, 5.
  EXPECT_EQ(torrent.NextLocation(), 11);
  EXPECT_EQ(torrent.NextLocation(), 9);
  EXPECT_EQ(torrent.NextLocation(), 11);

  WatchBBCiPlayer streaming;
  // A rule with a single location keeps returning it.
  EXPECT_EQ(streaming.NextLocation(), 1019);
  EXPECT_EQ(streaming.NextLocation(), 1019);

  RedirectSkype skype;
  // Rule 8 returns 0, which the engine tests show Select rejects as a location.
  EXPECT_EQ(skype.NextLocation(), 0);

  Rule three(99, "three", {4, 5, 6});
  std::vector<int32_t> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(three.NextLocation());
  }
  EXPECT_EQ(answers, (std::vector<int32_t>{5, 6, 4, 5}));
}

TEST(RuleTest, PresetIdsAndNames) {
  const std::vector<std::pair<std::shared_ptr<Rule>, std::string>> presets = {
      {std::make_shared<WatchBBCiPlayer>(), "Watch BBC iPlayer"},
      {std::make_shared<RedirectAllComputer>(), "Redirect: All Computer"},
      {std::make_shared<RedirectGoogleChrome>(), "Redirect: Google Chrome"},
      {std::make_shared<RedirectMozillaFirefox>(), "Redirect: Mozilla Firefox"},
      {std::make_shared<RedirectMicrosoftInternetExplorer>(), "Redirect: Microsoft Internet Explorer"},
      {std::make_shared<RedirectMicrosoftEdge>(), "Redirect: Microsoft Edge"},
      {std::make_shared<RedirectTorrentApplications>(), "Redirect: Torrent Applications"},
      {std::make_shared<RedirectSkype>(), "Redirect: Skype"},
  };
  for (size_t i = 0; i < presets.size(); ++i) {
    // Index i holds the preset with id i + 1.
    EXPECT_EQ(presets[i].first->id(), static_cast<int32_t>(i + 1));
    EXPECT_EQ(presets[i].first->name(), presets[i].second);
  }
}

// The order inside the torrent table is what the store walks; it is fixed.
TEST(RuleTest, TorrentApplicationsTable) {
  RedirectTorrentApplications torrent;
  ASSERT_EQ(torrent.process_filters().size(), 1u);
  const auto& names = torrent.process_filters()[0]->names();
  ASSERT_EQ(names.size(), 40u);
  EXPECT_EQ(names.front(), "abc.exe");
  EXPECT_EQ(names[1], "anatomic.p2p.main.0.1.rc1.exe");
  EXPECT_EQ(names[24], "popcorntimedesktop.exe");
  EXPECT_EQ(names[36], "transmission-qt.exe");
  EXPECT_EQ(names.back(), "webtorrent.exe");
  EXPECT_TRUE(torrent.dns_filters().empty());
}

}  // namespace
}  // namespace tarnvale
