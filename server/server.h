// The server as a whole: its options, credential record, listening endpoints
// and every open conversation, all on one libuv loop.
#ifndef SERVER_SERVER_H_
#define SERVER_SERVER_H_

#include <uv.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kuvo/sarv/sarv.h"
#include "server/options.h"

namespace server {

// A TCP connection, UDP or DNS channel, or delayed pong. Close is idempotent;
// the conversation logs its line and deletes itself once its handles closed.
class Conversation {
 public:
  virtual ~Conversation() = default;
  virtual void Close(const std::string& why) = 0;
};

class Endpoint;

class Server {
 public:
  Server(uv_loop_t* loop, const Options& options, const sarv_credentials& credentials);
  ~Server();

  // Binds every --listen endpoint and prints "listening IP:PORT" for each.
  bool Start(std::string* error);

  // Closes the endpoints and every conversation; the loop then runs dry.
  void Stop();

  uv_loop_t* loop() const { return loop_; }
  const Options& options() const { return options_; }
  const sarv_credentials& credentials() const { return credentials_; }
  bool HasFault(Fault fault) const { return (options_.faults & fault) != 0; }

  // Where to relay a target: its --route replacement, or the target itself.
  const sockaddr* RouteTarget(const sockaddr* target) const;

  void Track(Conversation* conversation);
  void Forget(Conversation* conversation);

 private:
  uv_loop_t* loop_;
  Options options_;
  sarv_credentials credentials_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::set<Conversation*> conversations_;
  bool stopping_ = false;
};

// Idle or hello deadlines of conversations and the relay's buffer size.
const uint64_t kHelloDeadlineMs = 10000;
const size_t kDatagramBufferSize = 65536;

}  // namespace server

#endif  // SERVER_SERVER_H_
