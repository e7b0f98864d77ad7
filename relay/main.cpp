// corvane-relay: the self-hostable relay server. See Usage() for the flags.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include "base/env.h"
#include "base/log.h"
#include "relay/config.h"
#include "relay/server.h"

int main(int argc, char** argv) {
  using namespace corvane;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool help = false;
  auto cfg = relay::ParseConfig(args, base::ProcessEnv(), &help);
  if (help) {
    std::fputs(relay::Usage().c_str(), stdout);
    return 0;
  }
  if (!cfg) {
    std::fprintf(stderr, "corvane-relay: %s\n\n%s", cfg.error().Text().c_str(), relay::Usage().c_str());
    return 2;
  }
  // Every connection is a descriptor: allow as many as the hard limit does.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // A client gone mid-answer must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto log = std::make_shared<base::Logger>(cfg->LogLevel);
  auto server = relay::Server::Start(*cfg, base::SystemClock(), log, /*handle_signals=*/true);
  if (!server) {
    log->Error("cannot start", {{"err", server.error()}});
    return 1;
  }
  (*server)->Wait();
  log->Info("stopped");
  return 0;
}
