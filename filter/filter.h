#ifndef FILTER_FILTER_H_
#define FILTER_FILTER_H_

#include <cstdint>

namespace filter {

enum class Action : int32_t {
  IGNORE = 0,
  BLOCK = 1,
  REDIRECT = 2,
};

// Base of the criteria; the action names the container a filter is wrapped in.
class Filter {
 public:
  explicit Filter(Action action) : action_(action) {}
  virtual ~Filter() = default;

  Action action() const { return action_; }

 private:
  Action action_;
};

}  // namespace filter

#endif  // FILTER_FILTER_H_
