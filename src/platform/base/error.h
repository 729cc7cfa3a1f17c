#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

// An error value that can sit at the bottom of an error report: a library's error,
// the database's own error enumeration, or a plain message. Values are immutable
// once built, so a report can be copied, moved between threads and read from
// several threads at once.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The text shown to users.
  virtual std::string display() const = 0;
  // A diagnostic text; by default the display text.
  virtual std::string debug() const { return display(); }
  // The error directly beneath this one, if it wraps one.
  virtual const ErrorValue* source() const { return nullptr; }
  // The display texts of everything beneath this error, nearest first. The default
  // walks source(); a value that wraps a whole report overrides it.
  virtual std::vector<std::string> causes() const;
};

// A plain message as an error value.
class MessageError final : public ErrorValue {
 public:
  explicit MessageError(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }

 private:
  std::string message_;
};

// The standard I/O error: an operating-system error code, or an error kind with a
// message.
class IoError final : public ErrorValue {
 public:
  enum class Kind { Os, NotFound, AlreadyExists, PermissionDenied, InvalidData, UnexpectedEof, Other };
  // From an errno value; the message is the system's text for it.
  static IoError from_errno(int code);
  IoError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  int os_code() const { return os_code_; }
  std::string display() const override;
  std::string debug() const override;

 private:
  Kind kind_;
  int os_code_ = 0;
  std::string message_;
};

// The error report: one error value under zero or more context messages. It is an
// exception, so fallible operations throw it; `what()` is the text of the outermost
// layer alone.
class Error : public std::exception {
 public:
  // A report holding a plain message.
  explicit Error(std::string message);
  // A report holding an error value, with no context.
  explicit Error(std::shared_ptr<const ErrorValue> value);

  // A report holding a copy of `value`.
  template <class E, class = std::enable_if_t<std::is_base_of_v<ErrorValue, std::decay_t<E>>>>
  static Error from(E&& value) {
    return Error(std::make_shared<const std::decay_t<E>>(std::forward<E>(value)));
  }
  // A report for any exception: a report is returned as it is; other exceptions
  // become a plain message of their what() (a std::system_error an I/O error).
  static Error from_exception(std::exception_ptr ep);
  // What a standard exception that is no report says to a user: the standard
  // library's own texts ("vector::_M_default_append", "std::bad_alloc") name no
  // cause, so failed allocations and broken preconditions get a message of their own.
  static std::string describe(const std::exception& e);
  static Error from_current_exception() { return from_exception(std::current_exception()); }

  // Adds a context message as the new outermost layer.
  Error& add_context(std::string message) &;
  Error&& add_context(std::string message) &&;

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

  // Display texts from the outermost context layer inwards to the wrapped error,
  // and on through that error's own causes.
  std::vector<std::string> chain() const;
  // The context messages, innermost first (the order they were added).
  const std::vector<std::string>& contexts() const { return contexts_; }
  // The wrapped error value.
  const ErrorValue& value() const { return *value_; }
  const std::shared_ptr<const ErrorValue>& value_ptr() const { return value_; }

  // The first error of type E among the wrapped value and its sources.
  template <class E>
  const E* find() const {
    for (const ErrorValue* v = value_.get(); v != nullptr; v = v->source()) {
      if (auto* e = dynamic_cast<const E*>(v)) return e;
    }
    return nullptr;
  }

 private:
  void refresh_text();

  std::shared_ptr<const ErrorValue> value_;
  std::vector<std::string> contexts_;
  std::string text_;
};

// Throws a report with a formatted plain message.
template <class... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  throw Error(fmt::format(format, std::forward<Args>(args)...));
}

namespace detail {
[[noreturn]] void rethrow_with_context(std::string message);
}

// Runs `f` and returns its value; when it throws, the error gets the context message
// formatted from `format` and the arguments before the callable, which is last:
//   base::with_context("Failed to load manifest v{}", n, [&] { return load(n); });
// The message is formatted only on failure.
template <class... Ts>
decltype(auto) with_context(std::string_view format, Ts&&... ts) {
  static_assert(sizeof...(Ts) >= 1, "with_context needs a callable as its last argument");
  auto args = std::forward_as_tuple(std::forward<Ts>(ts)...);
  constexpr std::size_t n = sizeof...(Ts) - 1;
  try {
    return std::get<n>(args)();
  } catch (...) {
    std::string message = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return fmt::vformat(format, fmt::make_format_args(std::get<I>(args)...));
    }(std::make_index_sequence<n>{});
    detail::rethrow_with_context(std::move(message));
  }
}

}  // namespace base
