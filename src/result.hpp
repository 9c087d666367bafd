#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quillmere {

// A value or the text of the error that prevented it. Errors in this system are
// plain texts that end up verbatim in a reply, so nothing richer is carried.
template <class T>
class Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    static Result failure(std::string error) { return Result(std::move(error), 0); }

    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const std::string& error() const { return error_; }

  private:
    Result(std::string error, int) : error_(std::move(error)) {}
    std::optional<T> value_;
    std::string error_;
};

}  // namespace quillmere
