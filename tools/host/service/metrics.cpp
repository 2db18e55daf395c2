// SPDX-License-Identifier: Apache-2.0
#include "host/service/metrics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace pbx::host {

namespace {

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void Sample(std::string& out, const std::string& name, std::int64_t value) {
  out += name + " " + std::to_string(value) + "\n";
}

void ForwardText(std::string& out, const ForwardMetrics& f) {
  Family(out, "pbxhost_forward_outbox_rows", "gauge",
         "Rows waiting for the chain centre's confirmation.");
  Sample(out, "pbxhost_forward_outbox_rows", f.outbox);
  Family(out, "pbxhost_forward_connected", "gauge", "1 while the broker is connected, else 0.");
  Sample(out, "pbxhost_forward_connected", f.connected ? 1 : 0);
  Family(out, "pbxhost_forward_centre_online", "gauge",
         "1 while the chain's centre says it is online, else 0.");
  Sample(out, "pbxhost_forward_centre_online", f.centreOnline ? 1 : 0);
  Family(out, "pbxhost_forward_trouble", "gauge",
         "1 for what keeps the centre from confirming: the site's name held for another "
         "database, or rows the broker took and the centre did not confirm.");
  for (const char* kind : {"another_database", "unconfirmed"})
    Sample(out, std::string("pbxhost_forward_trouble{kind=\"") + kind + "\"}",
           f.trouble == kind ? 1 : 0);
}

}  // namespace

std::string MetricsText(const MetricsSnapshot& m) {
  std::string out;
  Family(out, "pbxhost_link_up", "gauge", "1 while the exchange answers the host, else 0.");
  Sample(out, "pbxhost_link_up", m.linkUp ? 1 : 0);
  Family(out, "pbxhost_records_total", "counter",
         "Records stored in the database, each once, by kind.");
  const std::pair<const char*, std::int64_t> kinds[] = {{"call", m.rows.calls},
                                                        {"wakeup", m.rows.wakeups},
                                                        {"room_status", m.rows.roomStatus},
                                                        {"alarm_ack", m.rows.alarmAcks},
                                                        {"alarm", m.rows.alarms},
                                                        {"class", m.rows.classReports},
                                                        {"event", m.rows.events}};
  for (const auto& [kind, n] : kinds)
    Sample(out, std::string("pbxhost_records_total{kind=\"") + kind + "\"}", n);
  Family(out, "pbxhost_duplicates_total", "counter",
         "Records the exchange sent again (an ACK lost on the line), stored once.");
  Sample(out, "pbxhost_duplicates_total", m.rows.copies);
  Family(out, "pbxhost_commands_total", "counter", "Queued commands that ended, by result.");
  Sample(out, "pbxhost_commands_total{result=\"done\"}", m.rows.done);
  Sample(out, "pbxhost_commands_total{result=\"failed\"}", m.rows.failed);
  Sample(out, "pbxhost_commands_total{result=\"unconfirmed\"}", m.rows.unconfirmed);
  Family(out, "pbxhost_commands_pending", "gauge", "Queued commands not yet sent.");
  Sample(out, "pbxhost_commands_pending", m.rows.pending);
  if (m.lastRecordUnix) {
    Family(out, "pbxhost_last_record_timestamp_seconds", "gauge",
           "When the last record arrived (Unix time).");
    Sample(out, "pbxhost_last_record_timestamp_seconds", *m.lastRecordUnix);
  }
  Family(out, "pbxhost_runs_total", "counter", "Runs of the driver since pbxhost started.");
  Sample(out, "pbxhost_runs_total", m.runs);
  Family(out, "pbxhost_store_failures_total", "counter",
         "Times a record could not be stored since pbxhost started.");
  Sample(out, "pbxhost_store_failures_total", m.storeFailures);
  if (m.forward) ForwardText(out, *m.forward);
  out += m.more;
  return out;
}

}  // namespace pbx::host
