#include "tarnvale/engine.h"

#include <vector>

#include "filter/container.h"
#include "filter/store.h"
#include "platform/dynamic_library.h"
#include "tarnvale/preset.h"
#include "util/logging.h"

namespace tarnvale {

namespace {

constexpr int32_t kAllComputerRuleId = 2;
constexpr int32_t kTorrentRuleId = 7;

// Names resolved before a rule changed are looked up again, so their traffic
// meets the new filters. Where the system has no such library (Linux), there
// is no cache of this kind to flush and the step is skipped silently.
void FlushDnsResolverCache() {
  using FlushFunction = int (*)();
  auto library = platform::DynamicLibrary::Load("dnsapi.dll");
  if (!library) {
    return;
  }
  if (auto flush = reinterpret_cast<FlushFunction>(library->Symbol("DnsFlushResolverCache"))) {
    flush();
  }
}

}  // namespace

Engine::Engine() {
  for (auto& location : CreateLocations()) {
    locations_.emplace(location->id(), location);
  }
  const std::vector<std::shared_ptr<Rule>> presets = {
      std::make_shared<WatchBBCiPlayer>(),
      std::make_shared<RedirectAllComputer>(),
      std::make_shared<RedirectGoogleChrome>(),
      std::make_shared<RedirectMozillaFirefox>(),
      std::make_shared<RedirectMicrosoftInternetExplorer>(),
      std::make_shared<RedirectMicrosoftEdge>(),
      std::make_shared<RedirectTorrentApplications>(),
      std::make_shared<RedirectSkype>(),
  };
  for (const auto& rule : presets) {
    rules_.emplace(rule->id(), rule);
  }
}

// Everything is resolved before anything is appended, so a failure leaves the
// store as it was (rule 2 at an unknown location must not leave rule 7 behind).
int32_t Engine::Select(int32_t rule_id, int32_t location_id, std::string& error) {
  Selection selection;
  const int32_t code = Resolve(rule_id, location_id, selection, error);
  if (code != kSelected) {
    return code;
  }
  Selection aggregated;
  if (rule_id == kAllComputerRuleId) {
    // Rule 7 chooses its own location; location 0 is never looked up.
    if (Resolve(kTorrentRuleId, 0, aggregated, error) != kSelected) {
      util::FormatString(error, "Unable to aggregate rule: %d", kTorrentRuleId);
      return kRuleNotFound;
    }
    Apply(aggregated);
  }
  Apply(selection);
  FlushDnsResolverCache();
  return kSelected;
}

int32_t Engine::Resolve(int32_t rule_id, int32_t location_id, Selection& selection, std::string& error) {
  const auto rule = rules_.find(rule_id);
  if (rule == rules_.end()) {
    util::FormatString(error, "Unable to find rule: %d", rule_id);
    return kRuleNotFound;
  }
  const int32_t own_location = rule->second->NextLocation();
  const int32_t chosen = own_location != 0 ? own_location : location_id;
  const auto location = locations_.find(chosen);
  if (location == locations_.end()) {
    util::FormatString(error, "Unable to find location: %d", chosen);
    return kLocationNotFound;
  }
  selection = {rule->second, location->second};
  return kSelected;
}

void Engine::Apply(const Selection& selection) {
  const std::shared_ptr<filter::Store>& store = filter::Store::Instance();
  const std::shared_ptr<util::Address>& server = selection.location->server();
  for (const auto& dns : selection.rule->dns_filters()) {
    store->AddDns(filter::MakeContainer(dns, server));
  }
  for (const auto& process : selection.rule->process_filters()) {
    store->AddProcess(filter::MakeContainer(process, server));
  }
}

}  // namespace tarnvale
