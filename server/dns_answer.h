// Answers to DNS queries from the --dns-host table.
#ifndef SERVER_DNS_ANSWER_H_
#define SERVER_DNS_ANSWER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/options.h"

namespace server {

enum class DnsVerdict {
  ANSWERED,  // out holds the answer
  FORWARD,   // a name the table does not know; ask the upstream resolver
  DROP,      // not a query at all (too short, or a response)
};

const uint32_t kDnsTtlSeconds = 60;

// Answers one query from hosts. A name in the table gets its A or AAAA
// records (possibly none, for the other family); an unknown name is
// forwarded when can_forward, or gets NXDOMAIN. Malformed questions get
// FORMERR, other operations NOTIMP.
DnsVerdict AnswerDnsQuery(const std::vector<DnsHost>& hosts, bool can_forward, const uint8_t* query,
                          size_t len, uint8_t* out, size_t capacity, size_t* out_len);

}  // namespace server

#endif  // SERVER_DNS_ANSWER_H_
