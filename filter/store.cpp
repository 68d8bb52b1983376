#include "filter/store.h"

#include "util/logging.h"

namespace filter {

namespace {

// Dispatches on the container's own kind rather than on its filter's action,
// so a container can never be viewed as a kind it is not.
template <typename T>
void Dispatch(const std::shared_ptr<Container<T>>& container, const Store::OnIgnore<T>& on_ignore,
              const Store::OnBlock<T>& on_block, const Store::OnRedirect<T>& on_redirect) {
  if (auto redirect = std::dynamic_pointer_cast<Redirect<T>>(container)) {
    if (on_redirect) {
      on_redirect(redirect);
    }
  } else if (auto block = std::dynamic_pointer_cast<Block<T>>(container)) {
    if (on_block) {
      on_block(block);
    }
  } else if (auto ignore = std::dynamic_pointer_cast<Ignore<T>>(container)) {
    if (on_ignore) {
      on_ignore(ignore);
    }
  }
}

// Forces creation during static initialisation; Instance() itself stays safe
// to call from other translation units' initialisers.
[[maybe_unused]] const bool kStoreCreated = (Store::Instance(), true);

}  // namespace

const std::shared_ptr<Store>& Store::Instance() {
  static const std::shared_ptr<Store> instance = std::make_shared<Store>();
  return instance;
}

void Store::AddDns(std::shared_ptr<Container<Dns>> container) {
  if (!container) {
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  dns_.push_back(std::move(container));
}

void Store::AddProcess(std::shared_ptr<Container<Process>> container) {
  if (!container) {
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  processes_.push_back(std::move(container));
}

void Store::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  dns_.clear();
  processes_.clear();
}

std::shared_ptr<Container<Dns>> Store::MatchDns(const std::string& name, const OnIgnore<Dns>& on_ignore,
                                                const OnBlock<Dns>& on_block,
                                                const OnRedirect<Dns>& on_redirect) {
  const std::string lower_name = util::ToLower(name);
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& container : dns_) {
    if (container->filter()->Matches(lower_name)) {
      Dispatch(container, on_ignore, on_block, on_redirect);
      return container;
    }
  }
  return nullptr;
}

std::shared_ptr<Container<Process>> Store::MatchProcess(const std::string& process_name,
                                                        const util::Address& remote,
                                                        const OnIgnore<Process>& on_ignore,
                                                        const OnBlock<Process>& on_block,
                                                        const OnRedirect<Process>& on_redirect) {
  const std::string lower_name = util::ToLower(process_name);
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& container : processes_) {
    if (container->filter()->Matches(lower_name, remote)) {
      Dispatch(container, on_ignore, on_block, on_redirect);
      return container;
    }
  }
  return nullptr;
}

}  // namespace filter
