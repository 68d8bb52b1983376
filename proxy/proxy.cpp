/*
 * Builds the pinger, the tunnel client and the packet interception in that order, turning the
 * first nonzero part code into the matching Proxy code and stopping there. Pipe and Packet are
 * both handed the process-wide request table, and Packet also holds the Pipe. Setup runs the parts
 * in build order and Stop halts them in reverse; destruction releases them and then empties the
 * request table.
 */
#include "proxy/proxy.h"

#include "proxy/packet.h"
#include "proxy/pipe.h"
#include "proxy/request.h"
#include "proxy/socket_address.h"
#include "util/address.h"
#include "util/logging.h"

namespace proxy {

std::unique_ptr<Proxy> Proxy::Create(std::shared_ptr<filter::Store> store,
                                     const std::string& driver_name, int32_t& code,
                                     std::string& error) {
  std::unique_ptr<Proxy> proxy(new Proxy());
  int32_t part_code = 0;
  proxy->ping_ = Ping::Create(part_code);
  if (part_code != 0) {
    code = PING_FAILED;
    // The half-built proxy is destroyed on return; its destructor only resets members, so members
    // still empty are harmless.
    return nullptr;
  }
  proxy->pipe_ = Pipe::Create(store, Request::Table(), part_code);
  if (part_code != 0) {
    code = PIPE_FAILED;
    return nullptr;
  }
  proxy->packet_ =
      Packet::Create(store, Request::Table(), proxy->pipe_, driver_name, part_code, error);
  if (part_code != 0) {
    code = PACKET_FAILED;
    return nullptr;
  }
  code = OK;
  return proxy;
}

Proxy::~Proxy() {
  ping_.reset();
  // The Packet holds the Pipe until the driver has stopped, so no handler can
  // reach a closed tunnel client.
  pipe_.reset();
  packet_.reset();
  Request::Table()->Clear();
}

int32_t Proxy::Setup(std::string& error) {
  if (ping_->Run(error) != 0) {
    LOG(ERROR) << "Failed to initialise Ping: " << error;
    return PING_FAILED;
  }
  if (pipe_->Run(error) != 0) {
    LOG(ERROR) << "Failed to initialise Pipe: " << error;
    return PIPE_FAILED;
  }
  if (packet_->Run(error) != 0) {
    LOG(ERROR) << "Failed to initialise Packet: " << error;
    return PACKET_FAILED;
  }
  return OK;
}

void Proxy::Start(int32_t location_id, const util::Address& server, Ping::Callback callback,
                  void* user_data) {
  // Zero-filled storage with the address copied in; its start is passed to the pinger as a generic
  // sockaddr.
  sockaddr_storage server_address = ToSockaddr(server);
  ping_->Send(static_cast<uint64_t>(location_id),
              reinterpret_cast<const struct sockaddr*>(&server_address), callback, user_data);
}

void Proxy::Stop() {
  packet_->Stop();
  pipe_->Stop();
  ping_->Stop();
}

}  // namespace proxy
