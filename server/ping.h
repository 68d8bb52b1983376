// Pongs: one datagram back for each ping hello.
#ifndef SERVER_PING_H_
#define SERVER_PING_H_

#include <sys/socket.h>

namespace server {

class Endpoint;

// Answers a ping from peer, or misbehaves as the faults say.
void AnswerPing(Endpoint* endpoint, const sockaddr* peer);

}  // namespace server

#endif  // SERVER_PING_H_
