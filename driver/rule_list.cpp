/*
 * Decides which rule covers a traffic event: MakeTrafficEvent extracts protocol, family, direction
 * and remote address bytes, and RuleList::Match scans the rules in list order, returning the first
 * whose protocol, direction, family (0 meaning any) and masked remote address all fit.
 */
#include "driver/rule_list.h"

#include <netinet/in.h>

#include <cstring>

namespace driver {
namespace {

bool ProtocolMatches(int32_t ruleProtocol, int32_t protocol) {
  return ruleProtocol == PROTOCOL_ANY || ruleProtocol == protocol;
}

bool DirectionMatches(uint8_t ruleDirection, uint8_t direction) {
  return ruleDirection == DIRECTION_BOTH || ruleDirection == direction;
}

bool RemoteMatches(const pfapi::FilterRule& rule, const uint8_t* remote) {
  for (size_t i = 0; i < sizeof(rule.remoteMask); ++i) {
    if ((remote[i] & rule.remoteMask[i]) != (rule.remoteAddress[i] & rule.remoteMask[i])) {
      return false;
    }
  }
  return true;
}

bool RuleMatches(const pfapi::FilterRule& rule, const TrafficEvent& event) {
  return ProtocolMatches(rule.protocol, event.protocol) &&
         DirectionMatches(rule.direction, event.direction) &&
         (rule.family == 0 || rule.family == event.family) && RemoteMatches(rule, event.remote);
}

}  // namespace

TrafficEvent MakeTrafficEvent(int32_t protocol, uint8_t direction,
                              const pfapi::SocketAddress& remote, uint16_t family) {
  TrafficEvent event{};
  event.protocol = protocol;
  event.family = family;
  event.direction = direction;
  // Other families leave remote zero from the value-initialised event.
  if (remote.family == AF_INET) {
    sockaddr_in address;
    std::memcpy(&address, &remote, sizeof(address));
    std::memcpy(event.remote, &address.sin_addr, sizeof(address.sin_addr));
  } else if (remote.family == AF_INET6) {
    sockaddr_in6 address;
    std::memcpy(&address, &remote, sizeof(address));
    std::memcpy(event.remote, &address.sin6_addr, sizeof(address.sin6_addr));
  }
  return event;
}

bool RuleList::Add(const pfapi::FilterRule& rule, bool atHead) {
  if (rules_.size() >= MAX_RULES) return false;
  rules_.insert(atHead ? rules_.begin() : rules_.end(), rule);
  return true;
}

// The pointer refers into rules_, so a later Add or Clear invalidates it.
const pfapi::FilterRule* RuleList::Match(const TrafficEvent& event) const {
  for (const pfapi::FilterRule& rule : rules_) {
    if (RuleMatches(rule, event)) return &rule;
  }
  return nullptr;
}

}  // namespace driver
