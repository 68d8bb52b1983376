#ifndef FILTER_CONTAINER_H_
#define FILTER_CONTAINER_H_

#include <memory>

#include "filter/filter.h"
#include "util/address.h"

namespace filter {

// Wraps one filter (T is Dns or Process) in the store; the filter object is
// shared with the rule that owns it. Only the three kinds below are made.
template <typename T>
class Container {
 public:
  virtual ~Container() = default;

  const std::shared_ptr<T>& filter() const { return filter_; }

 protected:
  explicit Container(std::shared_ptr<T> filter) : filter_(std::move(filter)) {}

 private:
  std::shared_ptr<T> filter_;
};

template <typename T>
class Ignore : public Container<T> {
 public:
  explicit Ignore(std::shared_ptr<T> filter) : Container<T>(std::move(filter)) {}
};

template <typename T>
class Block : public Container<T> {
 public:
  explicit Block(std::shared_ptr<T> filter) : Container<T>(std::move(filter)) {}
};

// Carries the tunnel server of the location the rule was applied at; set once
// before the container enters the store.
template <typename T>
class Redirect : public Container<T> {
 public:
  explicit Redirect(std::shared_ptr<T> filter) : Container<T>(std::move(filter)) {}

  void SetAddress(std::shared_ptr<util::Address> address) { address_ = std::move(address); }
  const std::shared_ptr<util::Address>& address() const { return address_; }

 private:
  std::shared_ptr<util::Address> address_;
};

// The container that the filter's action names; a Redirect gets `server`.
template <typename T>
std::shared_ptr<Container<T>> MakeContainer(std::shared_ptr<T> filter, std::shared_ptr<util::Address> server) {
  switch (filter->action()) {
    case Action::IGNORE:
      return std::make_shared<Ignore<T>>(std::move(filter));
    case Action::BLOCK:
      return std::make_shared<Block<T>>(std::move(filter));
    case Action::REDIRECT: {
      auto redirect = std::make_shared<Redirect<T>>(std::move(filter));
      redirect->SetAddress(std::move(server));
      return redirect;
    }
  }
  return nullptr;
}

}  // namespace filter

#endif  // FILTER_CONTAINER_H_
