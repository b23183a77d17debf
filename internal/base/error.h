// Errors as values: a text, an optional cause (or several joined causes), an identity that
// survives wrapping, and an optional typed payload. No exception crosses a component boundary;
// fallible calls return Expected<T> (std::expected<T, Error>).
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tamberlow::base {

class Error {
 public:
  // A plain error with the given text. Two plain errors with equal texts are different errors.
  explicit Error(std::string text);

  // A fixed error meant to be compared by identity (`is`). Define once, e.g.
  //   inline const base::Error ErrNotFound = base::Error::sentinel("persistence: not found");
  static Error sentinel(std::string text) { return Error(std::move(text)); }

  // An error whose text is exactly `text` and whose cause is `cause`; the caller formats the
  // text (usually with the cause's text in it, the way "%w" reads).
  static Error withCause(std::string text, const Error& cause);

  // An error carrying a typed payload, found again with `as<T>` through any wrapping.
  template <class T>
  static Error withPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.node_->payload = std::move(payload);
    e.node_->payloadType = &typeid(T);
    return e;
  }
  template <class T>
  static Error withPayload(std::string text, T payload, const Error& cause) {
    Error e = withCause(std::move(text), cause);
    e.node_->payload = std::move(payload);
    e.node_->payloadType = &typeid(T);
    return e;
  }

  const std::string& text() const { return node_->text; }
  // The same as text(); reads like Go's err.Error() at call sites that print errors.
  const std::string& what() const { return node_->text; }

  // The direct causes: none, one (wrapping) or several (joined).
  const std::vector<Error>& causes() const { return node_->causes; }

  // True when both values are the same error (not merely equal texts).
  bool sameAs(const Error& other) const { return node_ == other.node_; }

  template <class T>
  const T* payload() const {
    if (node_->payloadType == nullptr || *node_->payloadType != typeid(T)) return nullptr;
    return std::any_cast<T>(&node_->payload);
  }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::any payload;
    const std::type_info* payloadType = nullptr;
  };
  std::shared_ptr<Node> node_;

  friend Error join(std::vector<Error> errors);
};

template <class T>
using Expected = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// "prefix: <cause text>", with the cause kept for `is` and `as`.
Error wrap(std::string_view prefix, const Error& cause);

// Several errors as one, their texts joined by a newline; `is` and `as` see each of them.
Error join(std::vector<Error> errors);

// True when `err` or anything it wraps or joins is the very error `target`.
bool is(const Error& err, const Error& target);

// The first payload of type T found in `err` or anything it wraps (depth first), or null.
template <class T>
const T* as(const Error& err) {
  if (const T* p = err.payload<T>()) return p;
  for (const Error& cause : err.causes()) {
    if (const T* p = as<T>(cause)) return p;
  }
  return nullptr;
}

// The cancellation of a context and the expiry of its deadline.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// An operating-system failure: "<what>: <strerror text, lower-cased first letter>", with the
// errno value as payload (see errnoOf).
struct SysErrno {
  int code = 0;
};
Error sysError(std::string_view what, int errnum);
// The errno value an error carries (through wrapping), or 0.
int errnoOf(const Error& err);
// The strerror text of errnum as a lower-case phrase ("no such file or directory").
std::string errnoText(int errnum);

}  // namespace tamberlow::base

// TAMBERLOW_TRY(expr): evaluates an Expected or Status; when it failed, returns its error
// unchanged from the enclosing function (which returns some Expected or Status).
#define TAMBERLOW_TRY(...)                                                          \
  do {                                                                              \
    auto&& tamberlowTryResult_ = (__VA_ARGS__);                                     \
    if (!tamberlowTryResult_) {                                                     \
      return ::tamberlow::base::fail(std::move(tamberlowTryResult_).error());       \
    }                                                                               \
  } while (0)

// TAMBERLOW_TRY_ASSIGN(var, expr): the same for an Expected value, which is otherwise moved
// into `var` (a declaration such as `auto rows` or an existing variable).
#define TAMBERLOW_TRY_ASSIGN(var, ...) \
  TAMBERLOW_TRY_ASSIGN_IMPL_(TAMBERLOW_TRY_CONCAT_(tamberlowTry_, __LINE__), var, __VA_ARGS__)
#define TAMBERLOW_TRY_CONCAT_INNER_(a, b) a##b
#define TAMBERLOW_TRY_CONCAT_(a, b) TAMBERLOW_TRY_CONCAT_INNER_(a, b)
#define TAMBERLOW_TRY_ASSIGN_IMPL_(tmp, var, ...)                   \
  auto tmp = (__VA_ARGS__);                                         \
  if (!tmp) return ::tamberlow::base::fail(std::move(tmp).error()); \
  var = std::move(*tmp)

