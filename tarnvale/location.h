#ifndef TARNVALE_LOCATION_H_
#define TARNVALE_LOCATION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/address.h"

namespace tarnvale {

// A tunnel server the user can choose, named "Country, City"; the server
// listens on port 1080. Immutable once built.
class Location {
 public:
  // A server text that does not parse is a defect of the table: a failed check.
  Location(int32_t id, std::string name, const std::string& server);

  int32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::shared_ptr<util::Address>& server() const { return server_; }

 private:
  int32_t id_;
  std::string name_;
  std::shared_ptr<util::Address> server_;
};

// The twenty fixed locations, in ascending id order (1 to 19, then 1019).
std::vector<std::shared_ptr<Location>> CreateLocations();

}  // namespace tarnvale

#endif  // TARNVALE_LOCATION_H_
