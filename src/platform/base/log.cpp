#include "platform/base/log.h"
#include "platform/base/log_filter.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace base::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
// Set only with per-target directives; read under its mutex when an event passes
// the cheap global check.
std::atomic<bool> g_has_targets{false};
std::mutex g_filter_mutex;
Filter& filter_ref() {
  static auto& filter = *new Filter();  // never destroyed, like the sink
  return filter;
}

bool target_matches(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::optional<Level> level_of(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
std::mutex g_sink_mutex;
std::function<void(std::string_view)>& sink_ref() {
  // Never destroyed: pool threads may still log while the process exits.
  static auto& sink = *new std::function<void(std::string_view)>();
  return sink;
}

void write_line(std::string_view line) {
  std::lock_guard lock(g_sink_mutex);
  auto& sink = sink_ref();
  if (sink) {
    sink(line);
    return;
  }
  // One write per line keeps lines whole when several threads log at once.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // nowhere left to report a failing log stream
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void append_value(std::string& out, std::string_view v) {
  bool plain = !v.empty();
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || c == '\n' || c == '\r' || c == '\t' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
}

template <class Fields>
void emit(Level l, std::string_view target, std::string_view message, const Fields& fields) {
  if (!enabled_for(l, target)) return;
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, level_name(l),
                                 target);
  for (char c : message) line.push_back(c == '\n' ? ' ' : c);
  for (const Field& f : fields) {
    line.push_back(' ');
    line.append(f.key);
    line.push_back('=');
    append_value(line, f.value);
  }
  line.push_back('\n');
  write_line(line);
}

}  // namespace

void set_level(Level level) {
  std::lock_guard lock(g_filter_mutex);
  filter_ref() = Filter{level, {}};
  g_has_targets.store(false, std::memory_order_relaxed);
  g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level level() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

bool enabled_for(Level l, std::string_view target) {
  if (!enabled(l)) return false;
  if (!g_has_targets.load(std::memory_order_relaxed)) return true;
  std::lock_guard lock(g_filter_mutex);
  const Filter& f = filter_ref();
  Level applies = f.default_level;
  std::size_t best = 0;
  for (const auto& [prefix, lvl] : f.targets) {
    if (prefix.size() >= best && target_matches(target, prefix)) {
      best = prefix.size();
      applies = lvl;
    }
  }
  return static_cast<int>(l) >= static_cast<int>(applies);
}

std::optional<Filter> parse_filter(std::string_view spec) {
  Filter f;
  bool any = false;
  while (!spec.empty()) {
    std::size_t comma = spec.find(',');
    std::string_view item = trimmed(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = level_of(item)) {
        f.default_level = *lvl;
      } else {
        f.targets.emplace_back(std::string(item), Level::Trace);  // a bare target: everything it logs
      }
      any = true;
      continue;
    }
    std::string_view target = trimmed(item.substr(0, eq));
    auto lvl = level_of(trimmed(item.substr(eq + 1)));
    if (target.empty() || !lvl) continue;
    f.targets.emplace_back(std::string(target), *lvl);
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

void set_filter(Filter filter) {
  std::lock_guard lock(g_filter_mutex);
  int most = static_cast<int>(filter.default_level);
  for (const auto& t : filter.targets) most = std::min(most, static_cast<int>(t.second));
  g_has_targets.store(!filter.targets.empty(), std::memory_order_relaxed);
  filter_ref() = std::move(filter);
  g_level.store(most, std::memory_order_relaxed);
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "?";
}

void set_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_sink_mutex);
  sink_ref() = std::move(sink);
}

void event(Level l, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(l, target, message, fields);
}

void event(Level l, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  emit(l, target, message, fields);
}

Span::Span(std::string_view target, std::string_view name, std::initializer_list<Field> fields)
    : target_(target), name_(name), fields_(fields), start_(std::chrono::steady_clock::now()),
      active_(enabled_for(Level::Debug, target)) {
  if (active_) emit(Level::Debug, target_, fmt::format("{}: enter", name_), fields_);
}

Span::~Span() {
  if (!active_) return;
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::vector<Field> fields = fields_;
  fields.emplace_back("elapsed_s", fmt::format("{:.6f}", elapsed));
  emit(Level::Debug, target_, fmt::format("{}: exit", name_), fields);
}

}  // namespace base::log
