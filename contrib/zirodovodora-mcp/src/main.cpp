// The zirodovodora-mcp program: runs the server's main body and turns its outcome
// into the exit status.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "run.h"

int main(int argc, char** argv) {
  // A closed standard output shows as a failed write, which ends the loop.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT stop the server in order (run::request_stop): blocked in every
  // thread, taken by one that waits for them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) == 0) {
    std::thread([stops] {
      int signal = 0;
      while (sigwait(&stops, &signal) == 0) zirodovodora_mcp::main::request_stop(signal);
    }).detach();
  }
  std::vector<std::string> args(argv, argv + argc);
  try {
    zirodovodora_mcp::main::run(args, stdin, stdout);
  } catch (const base::Error& e) {
    std::string report = "Error: " + e.text();
    auto chain = e.chain();
    if (chain.size() > 1) {
      report += "\n\nCaused by:";
      for (std::size_t i = 1; i < chain.size(); ++i) {
        report += chain.size() > 2 ? "\n    " + std::to_string(i - 1) + ": " + chain[i] : "\n    " + chain[i];
      }
    }
    report += "\n";
    // Written whole: a NUL in the report (from a name it quotes) must not end it.
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  } catch (const std::exception& e) {
    // A failure that is not an error report is a broken invariant: reported like a
    // panic of the main thread.
    std::string report = std::string("thread 'main' panicked: ") + e.what() + "\n";
    std::fputs(report.c_str(), stderr);
    return 101;
  }
  return 0;
}
