#ifndef TARNVALE_RULE_H_
#define TARNVALE_RULE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filter/dns.h"
#include "filter/filter.h"
#include "filter/process.h"

namespace tarnvale {

// A preset: which traffic goes through the tunnel, and optionally the
// locations the rule always uses. Filters are filled by the preset's
// constructor and read-only afterwards; the engine shares them with the
// containers it makes.
class Rule {
 public:
  Rule(int32_t id, std::string name, std::vector<int32_t> locations);
  virtual ~Rule() = default;

  // 0 when the rule has no locations of its own; otherwise advances the cursor
  // first and answers the entry there, so {9, 11} answers 11, 9, 11, ...
  int32_t NextLocation();

  int32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::vector<std::shared_ptr<filter::Dns>>& dns_filters() const { return dns_filters_; }
  const std::vector<std::shared_ptr<filter::Process>>& process_filters() const { return process_filters_; }

 protected:
  std::shared_ptr<filter::Dns> AddDnsFilter(filter::Action action);
  std::shared_ptr<filter::Process> AddProcessFilter(filter::Action action);

 private:
  int32_t id_;
  std::string name_;
  std::vector<int32_t> locations_;
  size_t cursor_ = 0;
  std::vector<std::shared_ptr<filter::Dns>> dns_filters_;
  std::vector<std::shared_ptr<filter::Process>> process_filters_;
};

}  // namespace tarnvale

#endif  // TARNVALE_RULE_H_
