#pragma once

// A running tunnel client whose settings lookups the test answers.

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "kuvo/client/client.h"

namespace harness {

sockaddr_storage Ipv4(const char* ip, int port);

// Polls cond until it holds or the cap passes; true when it held.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds cap = std::chrono::seconds(20));

class Client {
 public:
  // How a lookup is answered, on the loop thread. The default answers at once
  // with server() and target().
  using Policy = std::function<void(kuvo_client_conn_t*, kuvo_client_conn_settings_t*)>;

  explicit Client(bool run = true);
  ~Client();

  void Answer(const sockaddr* server, const sockaddr* target);  // the default policy's values
  void Answer(const sockaddr* server, const char* target_ip, int target_port);
  void SetPolicy(Policy policy);

  void Stop() { kuvo_client_stop(&client_); }
  void Close();

  const sockaddr* listen4() const { return reinterpret_cast<const sockaddr*>(&listen4_); }
  const sockaddr* listen6() const { return reinterpret_cast<const sockaddr*>(&listen6_); }
  kuvo_client_t* get() { return &client_; }

  int lookups();
  std::vector<sockaddr_storage> peers();
  // Close notifications so far, process-wide (the notification has no context).
  static int closes();

 private:
  static void OnSettings(kuvo_client_conn_t* conn, kuvo_client_conn_settings_t* settings);
  static void OnClose(void* unused, kuvo_client_conn_t* conn);

  kuvo_client_t client_;
  bool closed_ = false;
  sockaddr_storage listen4_{};
  sockaddr_storage listen6_{};
  std::mutex mutex_;
  sockaddr_storage server_{};
  sockaddr_storage target_{};
  Policy policy_;
  int lookups_ = 0;
  std::vector<sockaddr_storage> peers_;
};

}  // namespace harness
