// Errors are values: every fallible operation returns Result<T, E>. GCC 12 in C++20 mode has
// no std::expected, so this is the small subset of it the code base uses.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace zephra {

// Wrapper that marks a value as the error alternative (the counterpart of std::unexpected).
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
[[nodiscard]] Err<std::decay_t<E>> make_err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Err<G>& e) : v_(std::in_place_index<1>, e.error) {}
  template <class... A>
  explicit Result(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  bool is_ok() const noexcept { return has_value(); }
  bool is_err() const noexcept { return !has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // Convert the error alternative, keep the value.
  template <class F>
  auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (has_value()) return std::move(*this).value();
    return make_err(std::forward<F>(f)(std::move(*this).error()));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() : v_(std::in_place_index<0>) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Err<G>& e) : v_(std::in_place_index<1>, e.error) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  bool is_ok() const noexcept { return has_value(); }
  bool is_err() const noexcept { return !has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {}

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <class F>
  auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
    if (has_value()) return {};
    return make_err(std::forward<F>(f)(std::move(*this).error()));
  }

 private:
  std::variant<Unit, E> v_;
};

template <class E>
using Status = Result<void, E>;

inline constexpr Unit unit{};

}  // namespace zephra

// Propagate an error to the caller, converting it to the caller's error type if needed.
// ZTRY(expr) evaluates to the value of a successful Result<T, E>.
#define ZTRY(...)                                                  \
  ({                                                               \
    auto&& zephra_try_r_ = (__VA_ARGS__);                          \
    if (!zephra_try_r_.has_value())                                \
      return ::zephra::make_err(std::move(zephra_try_r_).error()); \
    std::move(zephra_try_r_).value();                              \
  })
// For Result<void, E>.
#define ZTRY_VOID(...)                                             \
  do {                                                             \
    auto&& zephra_try_r_ = (__VA_ARGS__);                          \
    if (!zephra_try_r_.has_value())                                \
      return ::zephra::make_err(std::move(zephra_try_r_).error()); \
  } while (0)
