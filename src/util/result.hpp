#pragma once
// Failures are values: an operation returns its result or an Error carrying a
// message (the only part ever shown), optionally the underlying cause, and a
// code that callers branch on (empty where nobody needs to tell kinds apart).
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace vh {

struct Error {
    std::string message;
    std::optional<std::string> cause;
    std::error_code code;
};

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const Error& error() const { return std::get<1>(v_); }
    Error&& take_error() { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : err_(std::move(error)) {}
    bool ok() const { return !err_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *err_; }
    Error&& take_error() { return std::move(*err_); }

  private:
    std::optional<Error> err_;
};

inline Error make_error(std::string message) {
    return Error{std::move(message), std::nullopt};
}
inline Error make_error(std::string message, std::string cause) {
    return Error{std::move(message), std::move(cause)};
}

inline Error make_error(std::error_code code, std::string message) {
    return Error{std::move(message), std::nullopt, code};
}
inline Error make_error(std::error_code code, std::string message, std::string cause) {
    return Error{std::move(message), std::move(cause), code};
}

}  // namespace vh
