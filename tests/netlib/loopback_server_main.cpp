// The test server of loopback_routes.h as a program of its own, with its control routes, for
// the Windows tests of the network library: they run under Wine and reach it on loopback, as
// the service reaches a back end on another machine. Prints its port on a line of its own,
// then serves until SIGTERM or SIGINT.
//
// Usage: vvr_netlib_server
// Exit code: 0 after a signal, 1 when it cannot listen, 2 for an argument.

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "tests/netlib/loopback_routes.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0) {
      std::printf(
          "Usage: vvr_netlib_server\n"
          "Serves the network library's test routes on 127.0.0.1, prints the port,\n"
          "and runs until SIGTERM or SIGINT. Exit: 0 after a signal, 1 when it\n"
          "cannot listen, 2 for an argument.\n");
      return 0;
    }
    std::fprintf(stderr, "vvr_netlib_server: unexpected argument '%s' (--help)\n", argv[1]);
    return 2;
  }
  // Blocked before the server's threads start, so that only sigwait below takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  vvr::testing::LoopbackRoutes routes(true);
  if (routes.port() == 0) {
    std::fprintf(stderr, "vvr_netlib_server: cannot listen on a loopback port\n");
    return 1;
  }
  std::printf("%d\n", routes.port());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
