/*
 * Turns argv into Options. ParseOptions walks the arguments in pairs: apart from --help, every
 * option must appear in TakesValue's list and is followed by its value, which ApplyOption hands to
 * a per-option parser. Required options are checked only after the loop, so their order on the
 * command line does not matter. kFaults feeds both --fault parsing and the help text, so a fault
 * kind and its description are listed in one place.
 */
#include "server/options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "server/address.h"

namespace server {

namespace {

struct FaultName {
  const char* name;
  Fault fault;
  const char* help;
};

// Both ParseFault and HelpText walk this table, so a new entry is at once accepted and documented.
const FaultName kFaults[] = {
    {"no-answer", FAULT_NO_ANSWER, "accept TCP and UDP hellos but never answer them"},
    {"no-pong", FAULT_NO_PONG, "never answer pings"},
    {"late-pong", FAULT_LATE_PONG, "answer pings after 1500 ms"},
    {"big-pong", FAULT_BIG_PONG, "answer pings with 200 bytes (more than a pong may have)"},
    {"bad-packets", FAULT_BAD_PACKETS, "seal UDP replies and DNS answers under a wrong key"},
};

bool ParseRoute(const std::string& text, Route* out) {
  size_t equals = text.find('=');
  return equals != std::string::npos && ParseEndpoint(text.substr(0, equals), &out->from) &&
         ParseEndpoint(text.substr(equals + 1), &out->to);
}

bool ParseDnsHost(const std::string& text, DnsHost* out) {
  size_t equals = text.find('=');
  if (equals == std::string::npos) return false;
  out->name = CanonicalDnsName(text.substr(0, equals));
  return !out->name.empty() && out->name.size() <= 253 && ParseIp(text.substr(equals + 1), &out->address);
}

// ORs the bit in, so repeated --fault options add up and naming the same kind twice changes
// nothing.
bool ParseFault(const std::string& text, uint32_t* faults) {
  for (const FaultName& entry : kFaults) {
    if (text == entry.name) {
      *faults |= entry.fault;
      return true;
    }
  }
  return false;
}

bool ParseIdle(const std::string& text, uint64_t* idle_ms) {
  // Digits only and at most 9 of them, so strtoull cannot overflow; the largest value, 999999999,
  // is about 11.6 days.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *idle_ms = std::strtoull(text.c_str(), nullptr, 10);
  // Zero is rejected, so the idle period is always positive.
  return *idle_ms > 0;
}

// Applies one option that takes a value; false when the value is malformed.
bool ApplyOption(const std::string& name, const std::string& value, Options* out) {
  if (name == "--credentials") {
    out->credentials_file = value;
    // An empty value fails here; the check after ParseOptions' loop covers the case where
    // --credentials never appears.
    return !value.empty();
  }
  if (name == "--listen") {
    sockaddr_storage address;
    if (!ParseEndpoint(value, &address)) return false;
    out->listen.push_back(address);
    return true;
  }
  if (name == "--route") {
    Route route;
    if (!ParseRoute(value, &route)) return false;
    out->routes.push_back(route);
    return true;
  }
  if (name == "--dns-host") {
    DnsHost host;
    if (!ParseDnsHost(value, &host)) return false;
    out->dns_hosts.push_back(host);
    return true;
  }
  if (name == "--dns-upstream") {
    // A later --dns-upstream replaces an earlier one. A malformed one clears has_dns_upstream, but
    // parsing stops with an error anyway.
    out->has_dns_upstream = ParseEndpoint(value, &out->dns_upstream);
    return out->has_dns_upstream;
  }
  if (name == "--fault") return ParseFault(value, &out->faults);
  if (name == "--idle-ms") return ParseIdle(value, &out->idle_ms);
  return false;
}

// This list must match the names ApplyOption handles: a name listed here that ApplyOption does not
// know ends in "bad value", and one missing here ends in "unknown option".
bool TakesValue(const std::string& name) {
  static const char* const kNames[] = {"--credentials", "--listen", "--route", "--dns-host",
                                       "--dns-upstream", "--fault", "--idle-ms"};
  for (const char* known : kNames) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace

std::string CanonicalDnsName(const std::string& name) {
  std::string canonical = name;
  if (!canonical.empty() && canonical.back() == '.') canonical.pop_back();
  for (char& c : canonical) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return canonical;
}

bool ParseOptions(int argc, char** argv, Options* out, std::string* error) {
  for (int i = 1; i < argc; i++) {
    std::string name = argv[i];
    // --help returns at once and skips the required checks and every later argument; options
    // before it have already been parsed and can still fail.
    if (name == "--help" || name == "-h") {
      out->help = true;
      return true;
    }
    if (!TakesValue(name)) {
      *error = "unknown option: " + name;
      return false;
    }
    if (i + 1 >= argc) {
      *error = name + " needs a value";
      return false;
    }
    // The next argument is taken as the value even if it starts with "--".
    std::string value = argv[++i];
    if (!ApplyOption(name, value, out)) {
      *error = "bad value for " + name + ": " + value;
      return false;
    }
  }
  if (out->credentials_file.empty()) {
    *error = "--credentials FILE is required";
    return false;
  }
  if (out->listen.empty()) {
    *error = "at least one --listen IP:PORT is required";
    return false;
  }
  return true;
}

std::string HelpText() {
  std::string text =
      "Usage: tarnvale-server --credentials FILE --listen IP:PORT [options]\n"
      "\n"
      "The reference tunnel server: checks every hello against the credential\n"
      "record, relays TCP connections and UDP channels to their targets,\n"
      "resolves DNS queries and answers pings.\n"
      "\n"
      "  --credentials FILE     the 192-byte stored credential record (required)\n"
      "  --listen IP:PORT       a TCP and a UDP endpoint; repeatable. Port 0 picks a\n"
      "                         free port, the same for TCP and UDP. Each bound\n"
      "                         endpoint is printed on standard output as\n"
      "                         \"listening IP:PORT\". IPv6 as [ADDR]:PORT.\n"
      "  --route IP:PORT=IP:PORT  relay to the second address when a hello's\n"
      "                         target is the first; repeatable\n"
      "  --dns-host NAME=IP     answer A (IPv4) or AAAA (IPv6) queries for NAME\n"
      "                         locally; repeatable, also per family\n"
      "  --dns-upstream IP:PORT forward other queries to this resolver; without\n"
      "                         it other names get NXDOMAIN\n"
      "  --idle-ms N            close TCP connections and UDP and DNS channels\n"
      "                         after N ms without traffic (default 60000)\n"
      "  --fault KIND           misbehave on purpose; repeatable. Kinds:\n";
  for (const FaultName& entry : kFaults) {
    std::string name = entry.name;
    // The padding is 14 minus the name's length, so every name in kFaults must stay at most 14
    // characters; "no-pong" (7 characters) gets 7 spaces.
    text += "      " + name + std::string(14 - name.size(), ' ') + entry.help + "\n";
  }
  text +=
      "  --help                 this text\n"
      "\n"
      "One line per conversation goes to standard error. SIGINT or SIGTERM stops\n"
      "the server cleanly.\n";
  return text;
}

}  // namespace server
