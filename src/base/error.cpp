/*
 * Builds errors that own a copy of their cause, so a chain outlives the exception it was made
 * from. The kind is copied outwards at each wrap, and is() walks the chain through cause() to find
 * kinds further in.
 */
#include "base/error.h"

namespace kelvo::base {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::wrap(std::string_view prefix, const std::exception& cause) {
  Error e(std::string(prefix) + ": " + cause.what(), kindOf(cause));
  if (auto* inner = dynamic_cast<const Error*>(&cause)) {
    e.cause_ = std::make_shared<Error>(*inner);
  } else {
    // Other exceptions keep only their text, as a Generic error.
    e.cause_ = std::make_shared<Error>(cause.what());
  }
  return e;
}

Error Error::withCause(std::string message, const Error& cause) {
  Error e(std::move(message), cause.kind());
  e.cause_ = std::make_shared<Error>(cause);
  return e;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error joinErrors(const std::vector<Error>& errors) {
  std::string msg;
  for (const auto& e : errors) {
    if (!msg.empty()) msg += '\n';
    msg += e.message();
  }
  // A single error keeps its kind; with two or more, or none, the result is Generic.
  return Error(msg, errors.size() == 1 ? errors[0].kind() : ErrorKind::Generic);
}

ErrorKind kindOf(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->kind();
  return ErrorKind::Generic;
}

}  // namespace kelvo::base
