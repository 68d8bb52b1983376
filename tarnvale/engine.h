#ifndef TARNVALE_ENGINE_H_
#define TARNVALE_ENGINE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "proxy/proxy.h"
#include "tarnvale/location.h"
#include "tarnvale/rule.h"

namespace tarnvale {

using LocationRegistry = std::map<int32_t, std::shared_ptr<Location>>;
using RuleRegistry = std::map<int32_t, std::shared_ptr<Rule>>;

// What a host program drives: the preset rules and the locations, applied to
// the process-wide filter::Store.
class Engine {
 public:
  // Result codes of Select.
  static constexpr int32_t kSelected = 0;
  static constexpr int32_t kLocationNotFound = 1;
  static constexpr int32_t kRuleNotFound = 2;

  // Result codes of the lifecycle (Start also returns kLocationNotFound).
  static constexpr int32_t kCreated = 0;
  static constexpr int32_t kCreateFailed = 1;
  static constexpr int32_t kSetUp = 0;
  static constexpr int32_t kSetupFailed = 1;
  static constexpr int32_t kStarted = 0;

  // The product's driver; tests that run side by side pass names of their own.
  static constexpr const char* kDriverName = "tarnvale";

  // Receives each measured round trip on the pinger's thread: the location id,
  // the server's socket address, milliseconds or -1, the user value.
  using PingCallback = proxy::Ping::Callback;

  // Makes the engine with its proxy (the driver is started here) and empties
  // the filter store. Empty with kCreateFailed and the proxy's text in `error`
  // when the proxy was not made.
  static std::unique_ptr<Engine> Create(int32_t& code, std::string& error,
                                        const std::string& driver_name = kDriverName);

  // Fills both registries.
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Releases the proxy first (its teardown stops the driver), then the rules
  // and the locations.
  ~Engine();

  // Runs the pinger, the tunnel client and the base rules; from here on the
  // machine's traffic is decided.
  int32_t Setup(std::string& error);
  // Pings the location's server once; kLocationNotFound starts nothing.
  int32_t Start(int32_t location_id, PingCallback callback, void* user_data);
  // Removes the driver rules and ends the tunnel and pinger threads.
  void Stop();

  // Applies rule `rule_id` at `location_id` (or at the rule's own next
  // location): appends its containers to the store, then flushes the system's
  // DNS resolver cache. Rule 2 first brings in rule 7 at rule 7's own
  // location, so torrent applications keep their own route. On failure the
  // store is unchanged and `error` holds the reason.
  int32_t Select(int32_t rule_id, int32_t location_id, std::string& error);

  const LocationRegistry& locations() const { return locations_; }
  const RuleRegistry& rules() const { return rules_; }

 private:
  struct Selection {
    std::shared_ptr<Rule> rule;
    std::shared_ptr<Location> location;
  };

  int32_t Resolve(int32_t rule_id, int32_t location_id, Selection& selection, std::string& error);
  static void Apply(const Selection& selection);

  LocationRegistry locations_;
  RuleRegistry rules_;
  std::unique_ptr<proxy::Proxy> proxy_;
};

}  // namespace tarnvale

#endif  // TARNVALE_ENGINE_H_
