// Error values and results: the one error vocabulary of the program.
//
// An `Error` renders one line of text. A plain error is just that text; a typed
// error also carries a kind (a small struct with a `Text()` member) whose fields
// callers can inspect with `As<Kind>()`. `Result<T>` holds either a `T` or an
// `Error`; `Status` holds nothing or an `Error`. Nothing here throws.
//
// Thread safety: values; an `Error` shares its immutable representation, so
// copies are cheap and safe to pass between threads.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

class Error {
 public:
  // A plain error whose text is `message`.
  explicit Error(std::string message)
      : rep_(std::make_shared<const Rep>(std::move(message))) {}

  // A typed error. REQUIRES: `Kind` has `std::string Text() const`.
  template <typename Kind>
  static Error Of(Kind kind) {
    std::string text = kind.Text();
    return Error(std::make_shared<const KindRep<Kind>>(std::move(text), std::move(kind)));
  }

  // The error's one line of text.
  const std::string& message() const { return rep_->text; }

  // The kind this error was made from, or nullptr when it is of another kind
  // (or plain).
  template <typename Kind>
  const Kind* As() const {
    auto* k = dynamic_cast<const KindRep<Kind>*>(rep_.get());
    return k ? &k->kind : nullptr;
  }

  // A plain error whose text is `prefix` followed by this error's text.
  Error WithPrefix(std::string_view prefix) const {
    std::string text(prefix);
    text += message();
    return Error(std::move(text));
  }

 private:
  struct Rep {
    explicit Rep(std::string t) : text(std::move(t)) {}
    virtual ~Rep() = default;
    std::string text;
  };
  template <typename Kind>
  struct KindRep final : Rep {
    KindRep(std::string t, Kind k) : Rep(std::move(t)), kind(std::move(k)) {}
    Kind kind;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// Success, or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  Status(Error e) : error_(std::move(e)) {}  // NOLINT: implicit by design

  static Status Ok() { return Status(); }
  bool ok() const { return !error_.has_value(); }
  // REQUIRES: !ok()
  const Error& error() const {
    assert(error_);
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

// A value of type T, or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  // REQUIRES: ok()
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // REQUIRES: !ok()
  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base

#define BASE_CONCAT_INNER_(a, b) a##b
#define BASE_CONCAT_(a, b) BASE_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a Status or Result) from the enclosing function.
#define RETURN_IF_ERROR(expr)                       \
  do {                                              \
    auto base_status_ = (expr);                     \
    if (!base_status_.ok()) return base_status_.error(); \
  } while (0)

// Evaluates `expr` (a Result<T>); on error returns it, else moves the value
// into `lhs` (a declaration such as `auto x` or an existing variable).
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(base_result_, __LINE__), lhs, expr)
// `lhs` may be a declaration and `tmp` is a generated name: neither can be
// put in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp.ok()) return tmp.error();           \
  lhs = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)
