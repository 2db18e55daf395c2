// SPDX-License-Identifier: Apache-2.0
// A value, or the problem that kept it from being made: what a parser or a check
// of the operator's settings returns, instead of an optional and a text beside it.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace pbx::common {

// The problem, as the sentence the operator reads.
struct Refused {
  std::string problem;
};

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}                      // NOLINT: a return value
  Result(Refused refused) : problem_(std::move(refused.problem)) {}  // NOLINT: likewise

  explicit operator bool() const { return value_.has_value(); }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  // Empty when there is a value.
  const std::string& problem() const { return problem_; }

 private:
  std::optional<T> value_;
  std::string problem_;
};

}  // namespace pbx::common
