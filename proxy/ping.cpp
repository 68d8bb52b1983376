/*
 * Wraps one kuvo pinger record: Create initialises it, Run starts it and turns a failure into a
 * libuv error text, Send queues pings, and Stop and the destructor stop and close it.
 */
#include "proxy/ping.h"

#include "util/logging.h"

namespace proxy {

std::shared_ptr<Ping> Ping::Create(int32_t& code) {
  std::shared_ptr<Ping> ping(new Ping());
  kuvo_pinger_init(&ping->pinger_);
  code = 0;
  return ping;
}

Ping::~Ping() {
  kuvo_pinger_close(&pinger_);
}

int32_t Ping::Run(std::string& error) {
  int r = kuvo_pinger_run(&pinger_);
  if (r != 0) {
    util::FormatString(error, "Unable to run pinger: %s", uv_strerror(r));
    return 1;
  }
  return 0;
}

void Ping::Stop() {
  kuvo_pinger_stop(&pinger_);
}

void Ping::Send(uint64_t id, const struct sockaddr* server, Callback callback, void* user_data) {
  kuvo_pinger_ping(&pinger_, id, server, callback, user_data);
}

}  // namespace proxy
