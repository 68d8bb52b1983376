/*
 * Builds the engine and passes Setup, Start and Stop on to the proxy.
 */
#include "filter/store.h"
#include "proxy/proxy.h"
#include "tarnvale/engine.h"

namespace tarnvale {

std::unique_ptr<Engine> Engine::Create(int32_t& code, std::string& error,
                                       const std::string& driver_name) {
  // The registries are filled before the proxy is made. On failure, engine's destructor frees
  // them, and error already holds the proxy's text.
  std::unique_ptr<Engine> engine(new Engine());
  int32_t proxy_code = 0;
  auto proxy = proxy::Proxy::Create(filter::Store::Instance(), driver_name, proxy_code, error);
  if (proxy_code != 0) {
    code = kCreateFailed;
    return nullptr;
  }
  // The store is emptied only when the proxy was made.
  filter::Store::Instance()->Clear();
  engine->proxy_ = std::move(proxy);
  code = kCreated;
  return engine;
}

// Members go in reverse order: the proxy, then the rules, then the locations.
Engine::~Engine() = default;

int32_t Engine::Setup(std::string& error) {
  return proxy_->Setup(error) == 0 ? kSetUp : kSetupFailed;
}

int32_t Engine::Start(int32_t location_id, PingCallback callback, void* user_data) {
  auto it = locations_.find(location_id);
  // An unknown id returns before the proxy is touched.
  if (it == locations_.end()) {
    return kLocationNotFound;
  }
  proxy_->Start(location_id, *it->second->server(), callback, user_data);
  return kStarted;
}

void Engine::Stop() {
  proxy_->Stop();
}

}  // namespace tarnvale
