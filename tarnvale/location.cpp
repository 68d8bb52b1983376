/*
 * Builds the fixed table of locations. Each entry is a small subclass made by a macro, which
 * passes an id, a display name and the server text to Location; CreateLocations makes one of each.
 * Each constructor parses its text into an IPv4 address on port 1080, and it aborts if the text
 * does not parse.
 */
#include "tarnvale/location.h"

#include <netinet/in.h>

#include "util/logging.h"

namespace tarnvale {

namespace {

// All locations share this port.
constexpr uint16_t kServerPort = 1080;

// The servers are loopback addresses, so a local tunnel server can stand in
// for any location and no traffic ever leaves the machine.
#define TARNVALE_LOCATION(Class, id, name, server) \
  class Class : public Location {                  \
   public:                                         \
    Class() : Location(id, name, server) {}        \
  };

// Each line defines a class that does nothing but supply these three values. A new location also
// needs an entry in CreateLocations, and its id must be unique: Engine keys a std::map by id, and
// emplace keeps the first entry for a duplicate id.
TARNVALE_LOCATION(AustraliaSydney, 1, "Australia, Sydney", "127.20.0.1")
TARNVALE_LOCATION(CanadaToronto, 2, "Canada, Toronto", "127.20.0.2")
TARNVALE_LOCATION(CanadaVancouver, 3, "Canada, Vancouver", "127.20.0.3")
TARNVALE_LOCATION(FinlandHelsinki, 4, "Finland, Helsinki", "127.20.0.4")
TARNVALE_LOCATION(FranceParis, 5, "France, Paris", "127.20.0.5")
TARNVALE_LOCATION(GermanyFrankfurt, 6, "Germany, Frankfurt", "127.20.0.6")
TARNVALE_LOCATION(JapanTokyo, 7, "Japan, Tokyo", "127.20.0.7")
TARNVALE_LOCATION(NewZealandAuckland, 8, "New Zealand, Auckland", "127.20.0.8")
TARNVALE_LOCATION(NetherlandsAmsterdam, 9, "Netherlands, Amsterdam", "127.20.0.9")
TARNVALE_LOCATION(SingaporeSingapore, 10, "Singapore, Singapore", "127.20.0.10")
TARNVALE_LOCATION(SwitzerlandGeneva, 11, "Switzerland, Geneva", "127.20.0.11")
TARNVALE_LOCATION(UKLondon, 12, "UK, London", "127.20.0.12")
TARNVALE_LOCATION(USAAtlanta, 13, "USA, Atlanta", "127.20.0.13")
TARNVALE_LOCATION(USAChicago, 14, "USA, Chicago", "127.20.0.14")
TARNVALE_LOCATION(USADallas, 15, "USA, Dallas", "127.20.0.15")
TARNVALE_LOCATION(USALosAngeles, 16, "USA, Los Angeles", "127.20.0.16")
TARNVALE_LOCATION(USAMiami, 17, "USA, Miami", "127.20.0.17")
TARNVALE_LOCATION(USASeattle, 18, "USA, Seattle", "127.20.0.18")
TARNVALE_LOCATION(USANewYork, 19, "USA, New York", "127.20.0.19")
TARNVALE_LOCATION(WatchBBCiPlayer, 1019, "Watch BBC iPlayer", "127.20.0.200")

#undef TARNVALE_LOCATION

}  // namespace

// The address is created with AF_INET, so every server text must be IPv4. error_text is not used.
// A failed check fires when the table is built, which happens in Engine's constructor.
Location::Location(int32_t id, std::string name, const std::string& server) : id_(id), name_(std::move(name)) {
  util::Address::AddressError error;
  std::string error_text;
  server_ = util::Address::Create(AF_INET, server, kServerPort, error, error_text);
  CHECK_EQ(error, util::Address::AddressError::NONE);
}

// The order matches ascending ids, although the Engine's map sorts by id in any case.
std::vector<std::shared_ptr<Location>> CreateLocations() {
  return {
      std::make_shared<AustraliaSydney>(),    std::make_shared<CanadaToronto>(),
      std::make_shared<CanadaVancouver>(),    std::make_shared<FinlandHelsinki>(),
      std::make_shared<FranceParis>(),        std::make_shared<GermanyFrankfurt>(),
      std::make_shared<JapanTokyo>(),         std::make_shared<NewZealandAuckland>(),
      std::make_shared<NetherlandsAmsterdam>(), std::make_shared<SingaporeSingapore>(),
      std::make_shared<SwitzerlandGeneva>(),  std::make_shared<UKLondon>(),
      std::make_shared<USAAtlanta>(),         std::make_shared<USAChicago>(),
      std::make_shared<USADallas>(),          std::make_shared<USALosAngeles>(),
      std::make_shared<USAMiami>(),           std::make_shared<USASeattle>(),
      std::make_shared<USANewYork>(),         std::make_shared<WatchBBCiPlayer>(),
  };
}

}  // namespace tarnvale
