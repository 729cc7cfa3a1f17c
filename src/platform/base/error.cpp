#include "platform/base/error.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace base {

std::vector<std::string> ErrorValue::causes() const {
  std::vector<std::string> out;
  for (const ErrorValue* v = source(); v != nullptr; v = v->source()) out.push_back(v->display());
  return out;
}

IoError IoError::from_errno(int code) {
  Kind kind = Kind::Os;
  if (code == ENOENT) kind = Kind::NotFound;
  else if (code == EEXIST) kind = Kind::AlreadyExists;
  else if (code == EACCES || code == EPERM) kind = Kind::PermissionDenied;
  IoError e(kind, std::error_code(code, std::generic_category()).message());
  e.os_code_ = code;
  return e;
}

std::string IoError::display() const {
  if (os_code_ != 0) return fmt::format("{} (os error {})", message_, os_code_);
  return message_;
}

std::string IoError::debug() const {
  static constexpr const char* kNames[] = {"Os", "NotFound", "AlreadyExists", "PermissionDenied",
                                           "InvalidData", "UnexpectedEof", "Other"};
  if (os_code_ != 0) return fmt::format("Os {{ code: {}, message: {:?} }}", os_code_, message_);
  return fmt::format("Custom {{ kind: {}, error: {:?} }}", kNames[static_cast<int>(kind_)], message_);
}

Error::Error(std::string message) : Error(std::make_shared<const MessageError>(std::move(message))) {}

Error::Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) { refresh_text(); }

Error Error::from_exception(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const Error& e) {
    return e;
  } catch (const std::system_error& e) {
    if (e.code().category() == std::generic_category() || e.code().category() == std::system_category()) {
      return Error::from(IoError::from_errno(e.code().value()));
    }
    return Error(e.what());
  } catch (const std::exception& e) {
    return Error(describe(e));
  } catch (...) {
    return Error("unknown error");
  }
}

std::string Error::describe(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr || dynamic_cast<const std::length_error*>(&e) != nullptr)
    return "out of memory: an allocation the request needed failed (the values or results are too large)";
  if (dynamic_cast<const std::logic_error*>(&e) != nullptr)
    return "internal error: a value out of the range its operation takes";
  return e.what();
}

Error& Error::add_context(std::string message) & {
  contexts_.push_back(std::move(message));
  refresh_text();
  return *this;
}

Error&& Error::add_context(std::string message) && {
  add_context(std::move(message));
  return std::move(*this);
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out(contexts_.rbegin(), contexts_.rend());
  out.push_back(value_->display());
  for (auto& c : value_->causes()) out.push_back(std::move(c));
  return out;
}

void Error::refresh_text() { text_ = contexts_.empty() ? value_->display() : contexts_.back(); }

namespace detail {
void rethrow_with_context(std::string message) {
  Error e = Error::from_current_exception();
  e.add_context(std::move(message));
  throw e;
}
}  // namespace detail

}  // namespace base
