#pragma once

// What a shell command prints on its standard output, and how it ended: the e2e
// tests start the server and the SDK client this way.

#include <cstdio>
#include <string>

namespace e2e {

struct CommandOutput {
  std::string text;
  int status = -1;  // as pclose returns it; -1 when the command could not be started
  bool started = false;
};

inline CommandOutput command_output(const std::string& cmd) {
  CommandOutput out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  out.started = true;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.text.append(buf, n);
  out.status = pclose(p);
  return out;
}

}  // namespace e2e
