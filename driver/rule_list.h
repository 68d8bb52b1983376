// The driver's rule list: which traffic it reports to the API. Rules are kept
// in list order (head / tail insertion) and the first rule that matches an
// event decides it; its filtering flags say what is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pfapi/records.h"

namespace driver {

// Direction codes, in rules and in TcpConnectionInfo. A rule's code 2 covers
// both directions; the API installs 2 in every rule.
constexpr uint8_t DIRECTION_INBOUND = 0;
constexpr uint8_t DIRECTION_OUTBOUND = 1;
constexpr uint8_t DIRECTION_BOTH = 2;

constexpr int32_t PROTOCOL_ANY = 0;
constexpr int32_t PROTOCOL_TCP = 6;
constexpr int32_t PROTOCOL_UDP = 17;

// Filtering flags the driver acts on. Any other bit is carried to the API as
// is. A matching rule with neither flag lets the traffic pass unreported.
constexpr uint32_t RULE_FLAG_TRACK = 0x02;            // report data, opens and closes
constexpr uint32_t RULE_FLAG_CONNECT_REQUEST = 0x10;  // hold TCP connects for the API's reply

constexpr size_t MAX_RULES = 1024;

// One event to decide: what the rule fields are compared with.
struct TrafficEvent {
  int32_t protocol;       // PROTOCOL_TCP or PROTOCOL_UDP
  uint16_t family;        // AF_INET or AF_INET6
  uint8_t direction;      // DIRECTION_INBOUND or DIRECTION_OUTBOUND
  uint8_t remote[16];     // network order; IPv4 in the first 4 bytes; zero if unknown
};

// The event's remote address bytes from a socket address (zero for a family
// other than AF_INET / AF_INET6).
TrafficEvent MakeTrafficEvent(int32_t protocol, uint8_t direction,
                              const pfapi::SocketAddress& remote, uint16_t family);

class RuleList {
 public:
  // False when the list is full.
  bool Add(const pfapi::FilterRule& rule, bool atHead);
  void Clear() { rules_.clear(); }
  size_t size() const { return rules_.size(); }

  // The first rule, in list order, that matches; null if none does.
  const pfapi::FilterRule* Match(const TrafficEvent& event) const;

 private:
  std::vector<pfapi::FilterRule> rules_;
};

}  // namespace driver
