#pragma once

// The cancellation of the request the calling thread works for. Code that runs long
// on that thread (queries, waits, loops over many inputs) checks it and stops. Work
// handed to other threads carries its own token: the engine's task context takes a
// child of this one when it is created.

#include "platform/runtime/sync.h"

namespace rt {

// The calling thread's request token, or null outside a request.
const CancellationToken* current_cancellation();
// Whether the calling thread's request is cancelled; false outside a request.
bool current_cancelled();
// The progress the calling thread's request reports to, or null (outside a request,
// or when its client asked for none).
inline Progress* current_progress() {
  const CancellationToken* token = current_cancellation();
  return token != nullptr ? token->progress() : nullptr;
}
// Adds to the calling thread's request progress, if it has one.
inline void report_progress(std::uint64_t done, std::uint64_t total = 0) {
  if (Progress* p = current_progress()) {
    if (total != 0) p->add_total(total);
    if (done != 0) p->add(done);
  }
}

// Counts a request as being handled while it lives (a server holds one around each
// call it runs). Work of a request spreads over the pools only while the requests in
// flight leave processors idle (requests_crowd_the_processors): beyond that the
// processors are the others' too, and every task handed over costs a thread's wake-up.
class RequestInFlight {
 public:
  RequestInFlight();
  ~RequestInFlight();
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;
};
// The requests in flight in the process (0 where nothing counts them).
std::size_t requests_in_flight();
// Whether the requests in flight are more than half the processors: past that a
// request's work runs on its own thread, for the others keep the rest busy.
bool requests_crowd_the_processors();

// Makes `token` the calling thread's request token while it lives.
class CancellationScope {
 public:
  explicit CancellationScope(CancellationToken token);
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

 private:
  CancellationToken token_;
  const CancellationToken* saved_;
};

}  // namespace rt
