#ifndef TARNVALE_ENGINE_H_
#define TARNVALE_ENGINE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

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

  // Fills both registries.
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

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
};

}  // namespace tarnvale

#endif  // TARNVALE_ENGINE_H_
