/*
 * Holds a rule's identity, its rotating location list and the filters that subclass constructors
 * add.
 */
#include "tarnvale/rule.h"

namespace tarnvale {

Rule::Rule(int32_t id, std::string name, std::vector<int32_t> locations)
    : id_(id), name_(std::move(name)), locations_(std::move(locations)) {}

int32_t Rule::NextLocation() {
  if (locations_.empty()) {
    return 0;
  }
  // With one location such as {1019}, 0 + 1 < 1 fails, so the cursor stays 0 and 1019 is answered
  // every time.
  cursor_ = cursor_ + 1 < locations_.size() ? cursor_ + 1 : 0;
  return locations_[cursor_];
}

std::shared_ptr<filter::Dns> Rule::AddDnsFilter(filter::Action action) {
  dns_filters_.push_back(std::make_shared<filter::Dns>(action));
  return dns_filters_.back();
}

std::shared_ptr<filter::Process> Rule::AddProcessFilter(filter::Action action) {
  process_filters_.push_back(std::make_shared<filter::Process>(action));
  return process_filters_.back();
}

}  // namespace tarnvale
