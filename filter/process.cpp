/*
 * Fills a process filter's name, port and address-range lists and tests a connection against them.
 * All three checks must pass, and an empty list passes anything.
 */
#include "filter/process.h"

#include <algorithm>

#include "util/logging.h"

namespace filter {

void Process::AddRange(std::unique_ptr<query::Cidr> range) {
  CHECK(range) << "Process::AddRange: no range";
  ranges_.push_back(std::move(range));
}

void Process::AddPort(uint16_t port) { ports_.push_back(port); }

void Process::AddName(std::string name) { names_.push_back(util::ToLower(name)); }

bool Process::Matches(const std::string& name, const util::Address& remote) const {
  // && stops at the first failing check, so the range scan runs only when the name and port have
  // passed.
  return MatchesName(name) && MatchesPort(remote.Port()) && MatchesRange(remote);
}

bool Process::MatchesName(const std::string& name) const {
  return names_.empty() || std::find(names_.begin(), names_.end(), name) != names_.end();
}

bool Process::MatchesPort(uint16_t port) const {
  // Stored ports and remote.Port() are both in network byte order, so they are compared without
  // conversion.
  return ports_.empty() || std::find(ports_.begin(), ports_.end(), port) != ports_.end();
}

bool Process::MatchesRange(const util::Address& remote) const {
  return ranges_.empty() || std::any_of(ranges_.begin(), ranges_.end(),
                                        [&remote](const auto& range) { return range->Contains(remote); });
}

}  // namespace filter
