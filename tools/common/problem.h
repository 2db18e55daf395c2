// SPDX-License-Identifier: Apache-2.0
// What keeps a step from being done, as the sentence the operator reads; none when
// the step was done. A step that can be refused returns one; its caller says it
// and ends with the exit code that fits.
#pragma once

#include <optional>
#include <string>

namespace pbx::common {

using Problem = std::optional<std::string>;

// An empty text as no problem: for the steps of libraries that say so with "".
inline Problem ProblemOf(std::string text) {
  return text.empty() ? std::nullopt : Problem(std::move(text));
}

}  // namespace pbx::common
