// SPDX-License-Identifier: Apache-2.0
// A command-line option that takes one of a few names (in any case) and stores the
// value behind it, with the names in its help and error texts.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <utility>
#include <vector>

namespace pbx::common {

template <typename T>
using Choices = std::vector<std::pair<std::string, T>>;

template <typename T>
CLI::Option* AddChoice(CLI::App* app, const std::string& flag, T& value, const Choices<T>& choices,
                       const std::string& help) {
  std::string names;
  std::string current;
  for (const auto& [name, v] : choices) {
    names += (names.empty() ? "" : "|") + name;
    if (v == value) current = name;
  }
  const CLI::Validator toValue(
      [choices, names](std::string& text) -> std::string {
        for (const auto& [name, v] : choices) {
          if (CLI::detail::to_lower(text) == name) {
            text = std::to_string(static_cast<long long>(v));
            return {};
          }
        }
        return "must be one of " + names + ", not '" + text + "'";
      },
      "", "");
  return app->add_option(flag, value, help)
      ->transform(toValue)
      ->type_name(names)
      ->default_str(current);
}

}  // namespace pbx::common
