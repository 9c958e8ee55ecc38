// proto::Outcome<T, E>: the result of a fallible protocol operation, either a
// T or an error E (ProtoError unless said otherwise). The protocol library
// builds with compilers whose standard library lacks std::expected, so it
// carries this small type of its own; callers in src/ turn the error into an
// AppError at the call.
//
//   proto::Outcome<Credential> parse(...);   // return a Credential or a ProtoError
//   return ProtoError::malformed_credential();
//   return proto::fail(err);                 // when T and E could be confused
//   if (!r) use(r.error()); else use(*r);
//
// Plain value type; no shared state.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

struct ProtoError;

namespace proto {

// Marks a value as the error of an Outcome (like std::unexpected).
template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E = ProtoError>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U = E, class = std::enable_if_t<!std::is_same_v<std::decay_t<U>, std::decay_t<T>>>>
  Outcome(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class F>
  Outcome(Failure<F> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

// An operation that gives nothing but may fail.
template <class E>
class [[nodiscard]] Outcome<void, E> {
 public:
  Outcome() = default;
  Outcome(E error) : error_(std::move(error)), failed_(true) {}
  template <class F>
  Outcome(Failure<F> f) : error_(std::move(f.error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  const E& error() const& {
    assert(failed_);
    return error_;
  }
  E&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace proto
