#pragma once

#include <string>
#include <utility>
#include <variant>

namespace hostkernel {

// A failure at a boundary, worded for the user: it names the file, the
// address or the register it is about.
struct Error {
    std::string message;
};

// Either a value or an Error.
template <class T>
class Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T &value() & { return std::get<0>(state_); }
    T &&value() && { return std::get<0>(std::move(state_)); }
    const T &value() const & { return std::get<0>(state_); }
    const Error &error() const { return std::get<1>(state_); }

    T *operator->() { return &value(); }
    T &operator*() & { return value(); }

private:
    std::variant<T, Error> state_;
};

}  // namespace hostkernel
