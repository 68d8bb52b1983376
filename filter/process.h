#ifndef FILTER_PROCESS_H_
#define FILTER_PROCESS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "query/cidr.h"
#include "util/address.h"

namespace filter {

// A criterion on the local process and the remote endpoint. An empty list
// means "any", so a filter with all three lists empty matches all traffic.
// Filled before it is shared, read-only after.
class Process : public Filter {
 public:
  explicit Process(Action action) : Filter(action) {}

  // `range` must be non-empty: a failed Cidr::Create has to be handled by the
  // caller, because a filter that silently lost its range would match more.
  void AddRange(std::unique_ptr<query::Cidr> range);
  // Network byte order.
  void AddPort(uint16_t port);
  // Stored lower-cased.
  void AddName(std::string name);

  // `name` is lower-cased by the caller; `remote` is the remote endpoint.
  bool Matches(const std::string& name, const util::Address& remote) const;

  const std::vector<std::unique_ptr<query::Cidr>>& ranges() const { return ranges_; }
  const std::vector<uint16_t>& ports() const { return ports_; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  bool MatchesName(const std::string& name) const;
  bool MatchesPort(uint16_t port) const;
  bool MatchesRange(const util::Address& remote) const;

  std::vector<std::unique_ptr<query::Cidr>> ranges_;
  std::vector<uint16_t> ports_;
  std::vector<std::string> names_;
};

}  // namespace filter

#endif  // FILTER_PROCESS_H_
