/*
 * Builds errors and searches their chains of causes, from the outermost inwards. Wrapping joins
 * the texts and copies the cause's kind and status to the new error.
 */
#include "base/error.h"

#include <cerrno>

#include "base/system_errors.h"

namespace velmo::base {

Error Error::wrap(std::string context, const Error& cause) {
  Error e(context + ": " + cause.message_, cause.kind_, cause.httpStatus_);
  // The cause is copied to the heap, so the chain does not depend on the caller's object staying
  // alive.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

int Error::httpStatus() const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->kind_ == ErrorKind::Http) return e->httpStatus_;
  }
  return 0;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
    if (kind == ErrorKind::FileSystem && e->kind_ == ErrorKind::NotFound) return true;
  }
  return false;
}

Error fileError(const std::string& operation, const std::string& path, int errnum) {
  ErrorKind kind = errnum == ENOENT ? ErrorKind::NotFound : ErrorKind::FileSystem;
  return Error(operation + " " + path + " 失败: " + systemErrorText(errnum), kind);
}

}  // namespace velmo::base
