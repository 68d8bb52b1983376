#include "tests/client/peers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace peers {

TunnelServer::TunnelServer(std::vector<std::string> extra_args) {
  int out[2];
  // If the pipe cannot be created, the constructor returns before anything is spawned.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> args = {TARNVALE_SERVER_PATH, "--credentials", CREDENTIALS_PATH,
                                   "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must stay alive until posix_spawn has
  // returned.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end. The original descriptors carry O_CLOEXEC and
  // close on exec, while the dup2 copy survives.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  int r = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that read reports end of file once the child exits.
  close(out[1]);
  if (r != 0) {
    pid_ = -1;
    close(out[0]);
    return;
  }
  // The first line names the bound endpoint: "listening 127.0.0.1:PORT".
  std::string line;
  char c;
  pollfd pfd{out[0], POLLIN, 0};
  // Bytes are read one at a time so nothing past the first line is consumed. Each byte waits up to
  // 20 s, and the loop stops on a newline, a timeout, end of file or an error.
  while (line.find('\n') == std::string::npos && poll(&pfd, 1, 20000) == 1 &&
         read(out[0], &c, 1) == 1) {
    line += c;
  }
  close(out[0]);
  size_t colon = line.rfind(':');
  if (line.rfind("listening 127.0.0.1:", 0) != 0 || colon == std::string::npos) return;
  address_.sin_family = AF_INET;
  address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address_.sin_port = htons(static_cast<uint16_t>(std::stoi(line.substr(colon + 1))));
}

TunnelServer::~TunnelServer() {
  // Returns early when no child was started.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
}

}  // namespace peers
