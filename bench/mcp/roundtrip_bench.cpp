// Round trips of small requests over a child's standard input and output, as a raw
// line client makes them: the time from writing a request line to reading its answer
// line, with a chosen number of requests in flight.
//
//   vv_roundtrip_bench [--requests N] [--runs R] [--in-flight 1,8] [--echo]
//                      [--method ping|sql|echo] [--query SQL] [--setup SQL]...
//                      [-- COMMAND ARGS...]
//
// --echo runs a line echo of this program as the child (the floor: two pipes and
// two processes, nothing read into a request); otherwise COMMAND is started (the
// server, or another MCP server) and initialised first. --method sql (the default
// for a command) sends execute_sql of SELECT 1 (or of --query), ping a ping, echo a
// tools/call of a tool named "echo" with {"text": "hi"}. Each --setup statement is run
// once with execute_sql after the initialisation, before the timed requests.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int to = -1;    // its standard input
  int from = -1;  // its standard output
  std::string buffered;
};

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

Child start(const std::vector<std::string>& command) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) die("pipe");
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::perror("exec");
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  return Child{pid, in[1], out[0], {}};
}

void send(Child& c, const std::string& line) {
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = write(c.to, line.data() + off, line.size() - off);
    if (n <= 0) die("write");
    off += static_cast<std::size_t>(n);
  }
}

// The next line of the child's output, without its line feed.
std::string next_line(Child& c) {
  while (true) {
    std::size_t nl = c.buffered.find('\n');
    if (nl != std::string::npos) {
      std::string line = c.buffered.substr(0, nl);
      c.buffered.erase(0, nl + 1);
      return line;
    }
    char buf[65536];
    ssize_t n = read(c.from, buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "the child's output ended\n");
      std::exit(1);
    }
    c.buffered.append(buf, static_cast<std::size_t>(n));
  }
}

// The numeric id of an answer line; -1 for a notification.
long id_of(const std::string& line) {
  std::size_t at = line.find("\"id\":");
  if (at == std::string::npos) return -1;
  return std::strtol(line.c_str() + at + 5, nullptr, 10);
}

// `text` as a JSON string.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string sql_request(const std::string& query, long id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":\"tools/call\",\"params\":{\"name\":\"execute_sql\",\"arguments\":{\"query\":" +
         quoted(query) + "}}}\n";
}

std::string request(const std::string& method, const std::string& query, long id) {
  std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",";
  if (method == "ping") return head + "\"method\":\"ping\"}\n";
  if (method == "echo") {
    return head + "\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"text\":\"hi\"}}}\n";
  }
  return sql_request(query, id);
}

void serve_echo() {
  char buf[65536];
  while (true) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = write(1, buf + off, static_cast<std::size_t>(n - off));
      if (w <= 0) return;
      off += w;
    }
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  long requests = 20000;
  int runs = 3;
  std::vector<int> in_flight = {1, 8};
  bool echo = false;
  std::string method;
  std::string query = "SELECT 1";
  std::vector<std::string> setup;
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return std::string(argv[++i]);
    };
    if (a == "--serve-echo") {
      serve_echo();
      return 0;
    } else if (a == "--requests") {
      requests = std::strtol(value().c_str(), nullptr, 10);
    } else if (a == "--runs") {
      runs = std::atoi(value().c_str());
    } else if (a == "--in-flight") {
      in_flight.clear();
      std::string list = value();
      for (std::size_t at = 0; at < list.size();) {
        in_flight.push_back(std::atoi(list.c_str() + at));
        at = list.find(',', at);
        if (at == std::string::npos) break;
        ++at;
      }
    } else if (a == "--echo") {
      echo = true;
    } else if (a == "--method") {
      method = value();
    } else if (a == "--query") {
      query = value();
    } else if (a == "--setup") {
      setup.push_back(value());
    } else if (a == "--") {
      command.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (echo) {
    command = {argv[0], "--serve-echo"};
    if (method.empty()) method = "sql";
  } else if (command.empty()) {
    std::fprintf(stderr, "give --echo or -- COMMAND\n");
    return 2;
  }
  if (method.empty()) method = "sql";
  signal(SIGPIPE, SIG_IGN);
  Child child = start(command);
  if (!echo) {
    send(child,
         "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\","
         "\"capabilities\":{},\"clientInfo\":{\"name\":\"roundtrip\",\"version\":\"1\"}}}\n");
    while (id_of(next_line(child)) != 0) {
    }
    send(child, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  }
  long next_id = 1;
  for (const auto& statement : setup) {
    send(child, sql_request(statement, next_id));
    std::string line;
    while (id_of(line = next_line(child)) != next_id) {
    }
    if (line.find("\"error\"") != std::string::npos || line.find("\"isError\":true") != std::string::npos) {
      std::fprintf(stderr, "setup failed: %s\n", line.c_str());
      return 1;
    }
    ++next_id;
  }
  if (method == "sql") {
    std::printf("method sql (%s), %ld requests a run\n", query.c_str(), requests);
  } else {
    std::printf("method %s, %ld requests a run\n", method.c_str(), requests);
  }
  for (int k : in_flight) {
    for (int run = 0; run < runs; ++run) {
      std::vector<Clock::time_point> sent(static_cast<std::size_t>(requests));
      std::vector<double> took;
      took.reserve(static_cast<std::size_t>(requests));
      const long base = next_id;
      long issued = 0;
      auto issue = [&] {
        sent[static_cast<std::size_t>(issued)] = Clock::now();
        send(child, request(method, query, base + issued));
        ++issued;
      };
      auto start_time = Clock::now();
      while (issued < std::min<long>(k, requests)) issue();
      while (static_cast<long>(took.size()) < requests) {
        std::string line = next_line(child);
        long id = id_of(line);
        if (id < base || id >= base + requests) continue;
        auto now = Clock::now();
        took.push_back(std::chrono::duration<double, std::micro>(now - sent[static_cast<std::size_t>(id - base)]).count());
        if (line.find("\"error\"") != std::string::npos || line.find("\"isError\":true") != std::string::npos) {
          std::fprintf(stderr, "failed: %s\n", line.c_str());
          return 1;
        }
        if (issued < requests) issue();
      }
      double secs = std::chrono::duration<double>(Clock::now() - start_time).count();
      next_id = base + requests;
      std::printf("in flight %d run %d: p50 %.1f us, p90 %.1f us, p99 %.1f us, %.0f requests/s\n", k, run + 1,
                  percentile(took, 0.5), percentile(took, 0.9), percentile(took, 0.99),
                  static_cast<double>(requests) / secs);
      std::fflush(stdout);
    }
  }
  close(child.to);
  int status = 0;
  waitpid(child.pid, &status, 0);
  return 0;
}
