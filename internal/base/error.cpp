/*
 * Builds errors as shared nodes that are filled in while being created and only read afterwards.
 * Copies point to the same node, which is what lets is() recognise a sentinel after wrapping or
 * joining. Causes form a tree that is() searches depth first.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cstring>

namespace tamberlow::base {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error Error::withCause(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.node_->causes.push_back(cause);
  return e;
}

Error wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  return Error::withCause(std::move(text), cause);
}

Error join(std::vector<Error> errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += errors[i].text();
  }
  Error e(std::move(text));
  // Moved only after the loop has read the texts. An empty list gives an error with empty text and
  // no causes.
  e.node_->causes = std::move(errors);
  return e;
}

bool is(const Error& err, const Error& target) {
  if (err.sameAs(target)) return true;
  for (const Error& cause : err.causes()) {
    if (is(cause, target)) return true;
  }
  return false;
}

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text = msg != nullptr ? msg : "unknown error";
  // Lowers "No such file" to "no such file" but leaves a word such as "RPC" alone, because its
  // second letter is also upper case.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error sysError(std::string_view what, int errnum) {
  std::string text(what);
  text.append(": ").append(errnoText(errnum));
  return Error::withPayload(std::move(text), SysErrno{errnum});
}

int errnoOf(const Error& err) {
  const SysErrno* e = as<SysErrno>(err);
  // Finds the outermost errno first, so a wrapped sysError keeps its code for callers that branch
  // on it.
  return e != nullptr ? e->code : 0;
}

}  // namespace tamberlow::base
