// tarnvale-server: the reference tunnel server. See HelpText in options.cpp.
#include <fcntl.h>
#include <signal.h>
#include <uv.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "kuvo/sarv/sarv.h"
#include "server/hello.h"
#include "server/log.h"
#include "server/options.h"
#include "server/server.h"

namespace {

struct Signals {
  uv_signal_t interrupt;
  uv_signal_t terminate;
  server::Server* server;
};

// Once the server and the signal watchers are closed, the loop runs dry.
void StopAll(Signals* signals) {
  signals->server->Stop();
  uv_close(reinterpret_cast<uv_handle_t*>(&signals->interrupt), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&signals->terminate), nullptr);
}

void OnSignal(uv_signal_t* handle, int signum) {
  server::LogLine("stopping on signal %d", signum);
  StopAll(static_cast<Signals*>(handle->data));
}

void WatchSignals(uv_loop_t* loop, Signals* signals) {
  uv_signal_init(loop, &signals->interrupt);
  uv_signal_init(loop, &signals->terminate);
  signals->interrupt.data = signals;
  signals->terminate.data = signals;
  uv_signal_start(&signals->interrupt, OnSignal, SIGINT);
  uv_signal_start(&signals->terminate, OnSignal, SIGTERM);
}

int Fail(const std::string& message) {
  fprintf(stderr, "tarnvale-server: %s\n", message.c_str());
  return 1;
}

// Started with a standard descriptor closed (standard input, typically, when
// run from a service or a detached shell), the first sockets would take its
// number; libuv aborts when it closes a descriptor below 3. /dev/null keeps
// the numbers taken.
void KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  KeepStandardDescriptorsOpen();
  server::Options options;
  std::string error;
  if (!server::ParseOptions(argc, argv, &options, &error)) {
    fprintf(stderr, "tarnvale-server: %s\nTry tarnvale-server --help\n", error.c_str());
    return 2;
  }
  if (options.help) {
    fputs(server::HelpText().c_str(), stdout);
    return 0;
  }
  // A peer that resets mid-write must cost one connection, not the process.
  signal(SIGPIPE, SIG_IGN);
  if (sarv_init() != 0) return Fail("cannot initialise the crypto library");
  sarv_credentials credentials;
  if (!server::LoadCredentialsFile(options.credentials_file, &credentials, &error)) return Fail(error);

  uv_loop_t loop;
  uv_loop_init(&loop);
  int status = 0;
  {
    server::Server server(&loop, options, credentials);
    Signals signals;
    signals.server = &server;
    WatchSignals(&loop, &signals);
    if (!server.Start(&error)) {
      status = Fail(error);
      StopAll(&signals);
    }
    uv_run(&loop, UV_RUN_DEFAULT);
  }
  int r = uv_loop_close(&loop);
  if (r != 0) return Fail(std::string("handles left open at exit: ") + uv_strerror(r));
  return status;
}
