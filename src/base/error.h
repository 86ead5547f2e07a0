// Failures of kelvo: one exception type carrying a message meant for a
// person, an optional cause, and a kind for the few cases callers must tell
// apart. Wrapping keeps the cause and yields the message "prefix: cause".
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::base {

enum class ErrorKind {
  Generic,
  InvalidInput, // the caller's input is malformed or refused; theirs to fix
  NotFound,     // the object asked for does not exist
  Timeout,      // a deadline passed
  Cancelled,    // the caller went away or asked to stop
  KeyMissing,   // a key store holds no key
  Unreachable,  // a network peer could not be resolved or connected to
};

class Error : public std::exception {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic);

  // "prefix: <cause's message>"; the kind is taken from the cause.
  static Error wrap(std::string_view prefix, const std::exception& cause);
  // An error with a message of its own that still carries cause (and its
  // kind), for formats that put the cause elsewhere than at the end.
  static Error withCause(std::string message, const Error& cause);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }
  // True when this error or any cause in its chain has the kind.
  bool is(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// Several independent failures as one, one message per line.
Error joinErrors(const std::vector<Error>& errors);

// The kind of any exception: Generic unless it is an Error.
ErrorKind kindOf(const std::exception& e);

}  // namespace kelvo::base
