// Result<T, E>: the value of an operation, or the error value that a user or a
// file caused. Errors are plain values (usually an error enumeration or a
// record); nothing here allocates beyond what T and E do.
//
//   Result<int, Error> parse(...);
//   return Err{Error{...}};            // failure
//   return 42;                         // success
//   int v = ZARP_TRY(parse(...));      // propagate the error to the caller
//
// unwrap() on an error throws BrokenInvariant with
// "called `Result::unwrap()` on an `Err` value: " followed by the error's
// description (a `describe(const E&)` found by lookup, or "..." when the error
// type offers none).
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/src/invariant.h"

namespace zarp {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

namespace detail {
template <class E>
auto describe_error(const E& e, int) -> decltype(describe(e), std::string()) {
  return describe(e);
}
template <class E>
std::string describe_error(const E&, long) {
  return "...";
}
[[noreturn]] inline void unwrap_failed(const std::string& what) {
  throw BrokenInvariant("called `Result::unwrap()` on an `Err` value: " + what);
}
}  // namespace detail

// The storage is a plain tagged union rather than std::variant: Result is
// instantiated for nearly every function of the code base, and the variant's
// machinery made up a large share of the build's compile time.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result> &&
                                 !std::is_same_v<std::decay_t<U>, Err<E>>,
                             int> = 0>
  Result(U&& value) : ok_(true) {
    ::new (static_cast<void*>(&value_)) T(std::forward<U>(value));
  }
  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Err<F> err) : ok_(false) {
    ::new (static_cast<void*>(&error_)) E(std::move(err.error));
  }

  Result(const Result& other)
    requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>)
      : ok_(other.ok_) {
    if (ok_)
      ::new (static_cast<void*>(&value_)) T(other.value_);
    else
      ::new (static_cast<void*>(&error_)) E(other.error_);
  }
  Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_constructible_v<E>)
      : ok_(other.ok_) {
    if (ok_)
      ::new (static_cast<void*>(&value_)) T(std::move(other.value_));
    else
      ::new (static_cast<void*>(&error_)) E(std::move(other.error_));
  }
  Result& operator=(const Result& other)
    requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>)
  {
    if (this != &other) {
      Result copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Result& operator=(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                             std::is_nothrow_move_constructible_v<E>) {
    if (this != &other) {
      destroy();
      ok_ = other.ok_;
      if (ok_)
        ::new (static_cast<void*>(&value_)) T(std::move(other.value_));
      else
        ::new (static_cast<void*>(&error_)) E(std::move(other.error_));
    }
    return *this;
  }
  ~Result() { destroy(); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok(); }

  T& value() & { return check(), value_; }
  const T& value() const& { return check(), value_; }
  T value() && { return check(), std::move(value_); }
  T unwrap() && { return std::move(*this).value(); }
  // REQUIRES: ok(). For ZARP_TRY, which has just tested it.
  T take_checked() && { return std::move(value_); }

  const E& error() const& { return error_; }
  E error() && { return std::move(error_); }

  friend bool operator==(const Result& a, const Result& b)
    requires(std::equality_comparable<T> && std::equality_comparable<E>)
  {
    if (a.ok_ != b.ok_) return false;
    return a.ok_ ? bool(a.value_ == b.value_) : bool(a.error_ == b.error_);
  }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void check() const {
    if (!ok_) detail::unwrap_failed(detail::describe_error(error_, 0));
  }
  void destroy() {
    if (ok_)
      value_.~T();
    else
      error_.~E();
  }
  union {
    T value_;
    E error_;
  };
  bool ok_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Err<F> err) : e_(std::move(err.error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (e_) detail::unwrap_failed(detail::describe_error(*e_, 0));
  }
  void unwrap() const { value(); }
  void take_checked() && {}
  const E& error() const& { return *e_; }
  E error() && { return std::move(*e_); }

  friend bool operator==(const Result& a, const Result& b)
    requires std::equality_comparable<E>
  {
    return a.e_ == b.e_;
  }

 private:
  std::optional<E> e_;
};

}  // namespace zarp

// Evaluates a Result expression; on error returns the error from the enclosing
// function (which must return a Result whose error type accepts it), otherwise
// yields the value.
#define ZARP_TRY(...)                                         \
  ({                                                          \
    auto&& zarp_try_r_ = (__VA_ARGS__);                       \
    if (!zarp_try_r_.ok())                                    \
      return ::zarp::Err{std::move(zarp_try_r_).error()};     \
    std::move(zarp_try_r_).take_checked();                    \
  })
