// SPDX-License-Identifier: Apache-2.0
// Defaults of the host, chosen for a real exchange on a 9600 baud line.
//
// Each pass of the driver's loop takes 10 ms plus, when nothing arrives, the
// host's read timeout. A silent pass counts one repeat of a request that awaits
// its answer, and seven silent passes in a row are reported as a failing link. So
// the read timeout sets both how long an idle link may be quiet without a report
// and, with maxRetries, how long the driver waits for an answer:
//
//   - An idle link is polled once a second. With 250 ms per read the second
//     between two polls holds about four silent passes: no report. (100 ms would
//     give nine, and a false "exchange does not answer" every second.)
//   - The patience for an answer is about maxRetries x (10 ms + read timeout):
//     20 x 260 ms = 5.2 s, room for an exchange that takes a few seconds to
//     answer, before the driver checks the port and starts the link again.
//   - The price: a stop request or a dead line is noticed a quarter of a second
//     later, and a real failure takes about five seconds to detect.
#pragma once

namespace pbx::host {

inline constexpr int kDefaultBaud = 9600;
inline constexpr int kDefaultReadTimeoutMs = 250;
inline constexpr int kDefaultMaxRetries = 20;
inline constexpr int kDefaultResponseTimeoutS = 5;
inline constexpr int kDefaultPortNumber = 1;
inline constexpr const char* kDefaultDatabase = "pbxhost.db";
// Read when it exists; --config names another.
inline constexpr const char* kDefaultConfigFile = "/etc/pbxhost/pbxhost.conf";
inline constexpr const char* kPasswordVariable = "PBX_HOST_PASSWORD";
inline constexpr std::size_t kMaxPasswordLength = 10;

}  // namespace pbx::host
