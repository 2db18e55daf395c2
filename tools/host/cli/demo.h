// SPDX-License-Identifier: Apache-2.0
// `pbxhost demo`: no hardware, no arguments. A pseudo-terminal pair stands for the
// serial cable; the exchange simulator runs on one end (a thread of this process,
// the real clock) with a stretch of stored hotel traffic and a few live events,
// and the driver runs through the host on the other end. After the run the demo
// prints what the database holds. The database and the driver's dump files go to a
// new directory under /tmp, which is kept for a look afterwards.
#pragma once

namespace pbx::host {

struct CliEnvironment;

struct DemoOptions {
  int seconds = 30;
};

int RunDemo(const DemoOptions& options, CliEnvironment& env);

}  // namespace pbx::host
