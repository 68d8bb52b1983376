#include "server/server.h"

#include <sodium.h>

#include "server/address.h"
#include "server/endpoint.h"

namespace server {

Server::Server(uv_loop_t* loop, const Options& options, const sarv_credentials& credentials)
    : loop_(loop), options_(options), credentials_(credentials) {}

Server::~Server() { sodium_memzero(&credentials_, sizeof(credentials_)); }

bool Server::Start(std::string* error) {
  for (const sockaddr_storage& address : options_.listen) {
    // Kept even when binding fails: handles it opened close with the rest.
    endpoints_.emplace_back(new Endpoint(this));
    if (!endpoints_.back()->Bind(reinterpret_cast<const sockaddr*>(&address), error)) return false;
  }
  return true;
}

void Server::Stop() {
  if (stopping_) return;
  stopping_ = true;
  for (std::unique_ptr<Endpoint>& endpoint : endpoints_) endpoint->Close();
  // Closing removes a conversation from the set only when its handles have
  // closed, later on the loop; a copy keeps the walk simple all the same.
  std::set<Conversation*> open = conversations_;
  for (Conversation* conversation : open) conversation->Close("shutdown");
}

const sockaddr* Server::RouteTarget(const sockaddr* target) const {
  for (const Route& route : options_.routes) {
    if (SameEndpoint(target, reinterpret_cast<const sockaddr*>(&route.from))) {
      return reinterpret_cast<const sockaddr*>(&route.to);
    }
  }
  return target;
}

void Server::Track(Conversation* conversation) { conversations_.insert(conversation); }

void Server::Forget(Conversation* conversation) { conversations_.erase(conversation); }

}  // namespace server
