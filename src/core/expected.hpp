/*
 * Holds either a value or an error in one std::variant, index 0 for the value and 1 for the error;
 * the void specialization keeps an error and an ok flag instead. Constructors pick the side by
 * type: anything convertible to T becomes the value, while an E or an Unexpected<G> becomes the
 * error. Accessors assert the side they read, so callers test has_value or the bool conversion
 * first.
 */
#pragma once
// Expected<T, E>: a value or an error, for code that reports failures as values.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace kavlo {

// Unexpected wraps an error where T and E could be confused.
template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // The constraints keep an E or another Expected out of this constructor, so an E always lands on
  // the error side even when T could also be built from it.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Expected> &&
             !std::is_same_v<std::decay_t<U>, E>)
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Expected(const E& error) : v_(std::in_place_index<1>, error) {}
  Expected(E&& error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class G>
    requires std::is_constructible_v<E, G &&>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // With assert compiled out, reading the wrong side falls through to std::get, which throws
  // std::bad_variant_access.
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  Expected(const E& error) : err_(error), ok_(false) {}
  Expected(E&& error) : err_(std::move(error)), ok_(false) {}
  template <class G>
    requires std::is_constructible_v<E, G &&>
  Expected(Unexpected<G> u) : err_(std::move(u.error)), ok_(false) {}

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  void value() const { assert(ok_); }

  E& error() & { assert(!ok_); return err_; }
  const E& error() const& { assert(!ok_); return err_; }
  E&& error() && { assert(!ok_); return std::move(err_); }

 private:
  E err_{};
  // Default construction means success; only the error constructors clear ok_, so err_ holds a
  // default E while the result is successful.
  bool ok_ = true;
};

}  // namespace kavlo
