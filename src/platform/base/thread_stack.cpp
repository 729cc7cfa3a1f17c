#include "platform/base/thread_stack.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "platform/base/error.h"

namespace base {

namespace {

struct Call {
  const std::function<void()>* fn;
  std::exception_ptr error;
};

void* thread_main(void* arg) {
  auto* call = static_cast<Call*>(arg);
  try {
    (*call->fn)();
  } catch (...) {
    call->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

void run_with_stack(std::size_t bytes, const std::function<void()>& fn) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t size = std::max<std::size_t>(bytes, PTHREAD_STACK_MIN);
  size = (size + page - 1) / page * page;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw Error("pthread_attr_init failed");
  Call call{&fn, nullptr};
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, size);
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &call);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw Error("could not start a thread with a stack of " + std::to_string(size) + " bytes");
  pthread_join(thread, nullptr);
  if (call.error) std::rethrow_exception(call.error);
}

}  // namespace base
