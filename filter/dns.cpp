/*
 * Keeps a DNS filter's lower-cased domains and reports a name as matching when any domain is a
 * suffix of it ending on a label boundary.
 */
#include "filter/dns.h"

#include "util/logging.h"

namespace filter {

namespace {

bool MatchesDomain(const std::string& name, const std::string& domain) {
  if (domain.empty()) {
    return true;
  }
  if (name.size() < domain.size() || name.compare(name.size() - domain.size(), domain.size(), domain) != 0) {
    return false;
  }
  const size_t start = name.size() - domain.size();
  // start 0 is an exact match. With domain ".uk", the leading dot is itself the boundary, so
  // "co.uk" matches. With domain "co.uk", the name "x.co.uk" matches at start 2 because name[1] is
  // a dot.
  return start == 0 || domain.front() == '.' || name[start - 1] == '.';
}

}  // namespace

void Dns::AddDomain(std::string domain) { domains_.push_back(util::ToLower(domain)); }

bool Dns::Matches(const std::string& name) const {
  for (const std::string& domain : domains_) {
    if (MatchesDomain(name, domain)) {
      return true;
    }
  }
  return false;
}

}  // namespace filter
