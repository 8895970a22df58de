// Errors as values. An Error carries the Chinese text the user will read and a
// kind that callers can test without parsing text. Wrapping prepends context
// and keeps the cause after ": ", and kind tests look through the whole chain.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace velmo::base {

enum class ErrorKind {
  Other,
  Canceled,          // the operation's context was cancelled
  DeadlineExceeded,  // the operation's context ran out of time
  FileSystem,        // a local file or directory could not be used
  NotFound,          // a file that does not exist (also FileSystem)
  Network,           // a connection failed, broke or stalled
  Http,              // a peer answered with an unexpected status
  InvalidArgument,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other, int httpStatus = 0)
      : message_(std::move(message)), kind_(kind), httpStatus_(httpStatus) {}

  // "context: cause", keeping the cause's kind reachable through is().
  static Error wrap(std::string context, const Error& cause);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The HTTP status of the nearest Http error in the chain, 0 when none.
  int httpStatus() const;
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind. NotFound counts
  // as FileSystem too.
  bool is(ErrorKind kind) const;
  bool canceled() const { return is(ErrorKind::Canceled) || is(ErrorKind::DeadlineExceeded); }

 private:
  std::string message_;
  ErrorKind kind_;
  int httpStatus_;
  std::shared_ptr<const Error> cause_;
};

// Builds an error from errno for a file-system operation, named by its
// Chinese verb: fileError("打开", "/x/y", EACCES) -> "打开 /x/y 失败: 没有访问权限".
Error fileError(const std::string& operation, const std::string& path, int errnum);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}    // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<Error> error_;
};



}  // namespace velmo::base
