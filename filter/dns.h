#ifndef FILTER_DNS_H_
#define FILTER_DNS_H_

#include <string>
#include <vector>

#include "filter/filter.h"

namespace filter {

// A criterion on DNS query names. Filled before it is shared, read-only after.
class Dns : public Filter {
 public:
  explicit Dns(Action action) : Filter(action) {}

  // Stored lower-cased. The empty domain matches every name.
  void AddDomain(std::string domain);

  // `name` is lower-cased by the caller. A domain matches the name itself and
  // its subdomains, at a label boundary only: "bbc.co.uk" matches
  // "www.bbc.co.uk" but not "notbbc.co.uk". A filter without domains matches nothing.
  bool Matches(const std::string& name) const;

  const std::vector<std::string>& domains() const { return domains_; }

 private:
  std::vector<std::string> domains_;
};

}  // namespace filter

#endif  // FILTER_DNS_H_
