// SPDX-License-Identifier: Apache-2.0
#include "cli_options.h"

#include "chain/names.h"

namespace pbx::hub {

const CLI::Validator kSite(
    [](std::string& text) -> std::string {
      return chain::ValidSiteName(text)
                 ? ""
                 : "not a site name: '" + text + "' (1 to 64 of A-Z a-z 0-9 _ -, not hub)";
    },
    "SITE", "site");
const CLI::Validator kDatabaseId(
    [](std::string& text) -> std::string {
      return chain::ValidDatabaseId(text)
                 ? ""
                 : "not a database id: '" + text + "' (8-4-4-4-12 lower-case hexadecimal)";
    },
    "ID", "database id");

}  // namespace pbx::hub
