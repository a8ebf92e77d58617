// orvik-sync-server: the reference sync server on 127.0.0.1 for tests and for trying sync by hand.
//
//   orvik-sync-server [--port N] [--token T]... [--admin-token T] [--hold-cap-ms MS] [--max-body BYTES]
//
// Prints the port it listens on as one line and serves until SIGINT or SIGTERM. Without --token
// the one store's token is "token-a"; without --admin-token there is no admin API under /admin/.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/sync_server.hpp"

int main(int argc, char** argv) {
  orvik::testing::SyncServerOptions options;
  options.tokens.clear();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "orvik-sync-server: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") options.port = std::atoi(value().c_str());
    else if (arg == "--token") options.tokens.push_back(value());
    else if (arg == "--admin-token") options.admin_token = value();
    else if (arg == "--hold-cap-ms") options.hold_cap_ms = std::atoi(value().c_str());
    else if (arg == "--max-body") options.max_body = std::strtoull(value().c_str(), nullptr, 10);
    else {
      std::fprintf(stderr,
                   "usage: orvik-sync-server [--port N] [--token T]... [--admin-token T] [--hold-cap-ms MS] "
                   "[--max-body BYTES]\n");
      return 2;
    }
  }
  if (options.tokens.empty()) options.tokens.push_back("token-a");

  // The signals are taken by sigwait below, not by whichever thread they would reach.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  orvik::testing::SyncServer server(options);
  auto port = server.start();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().c_str());
    return 1;
  }
  std::printf("%d\n", *port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  server.stop();
  return 0;
}
