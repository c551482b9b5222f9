/*
 * Turns one status snapshot into the text that a metrics scraper reads, and converts a listening
 * address between text and host and port. Exposition hands the snapshot to one function for each
 * section; each walks its rows, gathers samples into Family objects and appends the families to
 * the shared output only once the walk is over. That detour is needed because one row feeds
 * several families, while the format wants the samples of a family together. Numbers taken from
 * objects' pages pass a sanity check first, and a value that fails it leaves its sample out. Text
 * that objects supply is escaped by LabelValue before it becomes a label.
 */
#include "objrun/metrics.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "platform/os/decimal.h"
namespace metrics {

// Names the version of the text format that Add and Append write, so it has to change together
// with them.
const char ContentType[] = "text/plain; version=0.0.4; charset=utf-8";

namespace {

// One metric family: its samples follow its HELP and TYPE lines, all
// together, as the format asks.
struct Family {
  const char* name;
  const char* type;  // "counter" or "gauge"
  // Append copies this text unescaped into a single HELP line, so it must hold no newline or
  // backslash.
  const char* help;
  // Whole lines, each ended by its newline, so that Append can copy them without separators.
  std::string samples;
};

using Label = std::pair<const char*, std::string>;  // the value already escaped

// Appends one sample line: labels id=3 and name=a with value 7 give the family's name, then
// {id="3",name="a"} 7. With no labels the braces are left out. Label values are copied as they
// are, so a caller has to escape them beforehand.
void Add(Family* family, const std::vector<Label>& labels, uint64_t value) {
  std::string& out = family->samples;
  out += family->name;
  for (size_t i = 0; i < labels.size(); ++i) {
    out += i == 0 ? "{" : ",";
    out += labels[i].first;
    out += "=\"" + labels[i].second + "\"";
  }
  if (!labels.empty()) out += "}";
  out += " " + std::to_string(value) + "\n";
}

// A value from an object's page: no sample when objrun does not believe it.
void AddChecked(Family* family, const std::vector<Label>& labels, const counters::Checked& value) {
  if (value.sane) Add(family, labels, value.value);
}

// A family without samples still gets its HELP and TYPE lines, so the set of families in the
// output does not depend on the snapshot.
void Append(const Family& family, std::string* out) {
  *out += std::string("# HELP ") + family.name + " " + family.help + "\n";
  *out += std::string("# TYPE ") + family.name + " " + family.type + "\n";
  *out += family.samples;
}

// The states a row of the objects table can have (System::StateOf).
const char* const States[] = {"not started", "starting", "running", "stopping",
                              "ending",      "exited",   "killed"};

// `labels` and one more.
std::vector<Label> With(std::vector<Label> labels, Label more) {
  // The list is taken by value: the caller's labels stay as they were and can serve the row's next
  // sample.
  labels.push_back(std::move(more));
  return labels;
}

// A sample of `state` for each state an object can have: 1 for `now`, 0
// for the others; one it cannot have (yet) is a sample of its own.
void AddState(Family* state, const std::vector<Label>& labels, const std::string& now) {
  // For "running" the loop writes seven samples, with 1 at running and 0 at the other six. For a
  // state missing from States it writes seven zeros, and the line after the loop adds an eighth
  // sample with 1. Either way exactly one sample of the object is 1.
  bool known = false;
  for (const char* name : States) {
    Add(state, With(labels, {"state", name}), now == name ? 1 : 0);
    known = known || now == name;
  }
  if (!known) Add(state, With(labels, {"state", LabelValue(now)}), 1);
}

// The dead objects beyond the rows the live view keeps.
Family Forgotten(uint64_t moreDead) {
  Family forgotten{"objrun_dead_objects_forgotten_total", "counter",
                   "Dead objects whose rows objrun no longer keeps (it keeps the last 16).", ""};
  // Added even when the count is 0, so this sample is present in every output.
  Add(&forgotten, {}, moreDead);
  return forgotten;
}

// Fills all its families side by side in one pass over the object rows, then writes them one after
// another. Appending inside the row loop would mix the families' lines.
void Objects(const status::Snapshot& snapshot, std::string* out) {
  Family sent{"objrun_object_sent_total", "counter",
              "Data messages the object sent, on its channels or to itself.", ""};
  Family received{"objrun_object_received_total", "counter",
                  "Data messages the object's entry loop was handed.", ""};
  Family dropped{"objrun_object_dropped_total", "counter",
                 "Messages the object dropped: at a full channel backlog, on a broken channel, "
                 "at its full queue, or malformed from a peer.",
                 ""};
  Family backlog{"objrun_object_backlog", "gauge",
                 "Messages waiting in the object's channel backlogs now.", ""};
  Family toObjrun{"objrun_object_to_objrun_total", "counter",
                  "The object's messages to objrun: lifecycle answers, system calls, connections.",
                  ""};
  Family fromObjrun{"objrun_object_from_objrun_total", "counter",
                    "objrun's messages to the object: lifecycle, replies, connections, channels.",
                    ""};
  Family restarts{"objrun_object_restarts", "gauge",
                  "Restarts of the object's boot line before this object was started (each "
                  "restart is a new object with a new id).",
                  ""};
  Family state{"objrun_object_state", "gauge",
               "1 for the object's state now, 0 for the others (the objects table's state).", ""};
  Family pid{"objrun_object_pid", "gauge", "The object's process id.", ""};
  Family service{"objrun_object_service", "gauge",
                 "1 for each first part of a service name the object registered in the run.", ""};
  for (const status::ObjectRow& row : snapshot.objects) {
    // The id keeps samples apart when names repeat: a restarted object comes back under a new id,
    // possibly beside the row of its dead predecessor.
    const std::vector<Label> labels = {{"id", std::to_string(row.id)},
                                       {"name", LabelValue(row.name)}};
    // Only the page counters depend on this flag; restarts and state are written for every row.
    if (row.counted) {
      AddChecked(&sent, labels, row.counts.sent);
      AddChecked(&received, labels, row.counts.received);
      AddChecked(&dropped, labels, row.counts.dropped);
      AddChecked(&backlog, labels, row.counts.backlog);
      AddChecked(&toObjrun, labels, row.counts.systemSent);
      AddChecked(&fromObjrun, labels, row.counts.systemReceived);
    }
    Add(&restarts, labels, row.restarts);
    AddState(&state, labels, row.state);
    // A negative pid means there is none to show. Without the test, the cast would turn -1 into
    // 18446744073709551615.
    if (row.pid >= 0) Add(&pid, labels, static_cast<uint64_t>(row.pid));
    for (const std::string& prefix : row.services) {
      // The information is in the label and the value is just 1: an object with two service
      // prefixes gets two samples, one with none gets no sample.
      Add(&service, With(labels, {"service", LabelValue(prefix)}), 1);
    }
  }
  // A family declared above but left out of this list would collect samples that never reach the
  // output.
  for (const Family* family : {&sent, &received, &dropped, &backlog, &toObjrun, &fromObjrun,
                               &restarts, &state, &pid, &service}) {
    Append(*family, out);
  }
  Append(Forgotten(snapshot.moreDead), out);
}

void Connections(const status::Snapshot& snapshot, std::string* out) {
  Family ready{"objrun_connection_ready", "gauge",
               "1 while the observer has a ready outstanding at the subject.", ""};
  Family queued{"objrun_connection_queued", "gauge",
                "Notifications the subject holds for the observer now.", ""};
  Family sent{"objrun_connection_sent_total", "counter",
              "Notifications the subject sent to the observer.", ""};
  Family skipped{"objrun_connection_skipped_total", "counter",
                 "Notifications the subject skipped for the observer.", ""};
  Family dropped{"objrun_connection_dropped_total", "counter",
                 "Notifications the subject dropped for the observer.", ""};
  for (const status::ConnectionRow& row : snapshot.connections) {
    // A connection whose subject has not reported it yet has no samples.
    if (!row.counts.used) continue;
    const std::vector<Label> labels = {{"subject", LabelValue(row.subject)},
                                       {"observer", LabelValue(row.observer)}};
    // Any believed value other than 1 is written as 0, so the gauge stays within 0 and 1.
    if (row.counts.ready.sane) Add(&ready, labels, row.counts.ready.value == 1 ? 1 : 0);
    AddChecked(&queued, labels, row.counts.queued);
    AddChecked(&sent, labels, row.counts.sent);
    AddChecked(&skipped, labels, row.counts.skipped);
    AddChecked(&dropped, labels, row.counts.dropped);
  }
  for (const Family* family : {&ready, &queued, &sent, &skipped, &dropped}) Append(*family, out);
}

// An object's name as the live view gives it: its row's, "#ID" for one
// objrun keeps no row of, "objrun" for the system itself (a channel's rings).
std::string NameOf(const status::Snapshot& snapshot, OID id) {
  // The result is ready for use as a label value. Passing it through LabelValue again would double
  // the backslashes of a name that needed escaping.
  if (id == 0) return "objrun";
  for (const status::ObjectRow& row : snapshot.objects) {
    if (row.id == id) return LabelValue(row.name);
  }
  return "#" + std::to_string(id);
}

void Regions(const status::Snapshot& snapshot, std::string* out) {
  Family count{"objrun_regions", "gauge",
               "Shared memory regions objrun holds now, by creator (objrun: the channels' rings).",
               ""};
  Family bytes{"objrun_region_bytes", "gauge", "The bytes of those regions, by creator.", ""};
  std::map<OID, std::pair<uint64_t, uint64_t>> byCreator;  // regions, bytes
  for (const status::RegionRow& row : snapshot.regions) {
    // A creator's first region creates its entry with both sums at 0. Regions of 4096 and 8192
    // bytes from one creator end as 2 regions and 12288 bytes. Since the map is ordered, samples
    // come out by ascending creator id.
    auto& sums = byCreator[row.creator];
    ++sums.first;
    sums.second += row.size;
  }
  for (const auto& entry : byCreator) {
    const std::vector<Label> labels = {{"creator_id", std::to_string(entry.first)},
                                       {"creator", NameOf(snapshot, entry.first)}};
    Add(&count, labels, entry.second.first);
    Add(&bytes, labels, entry.second.second);
  }
  Append(count, out);
  Append(bytes, out);
}

// The index of the column labelled `label` that holds one number, or -1.
int NumberColumn(const tables::ReadTable& table, const char* label) {
  for (size_t c = 0; c < table.columns.size(); ++c) {
    const tables::ReadColumn& column = table.columns[c];
    // Width 1 is required because NumberAt accepts only cells with a single value. If several
    // columns match, the first one wins.
    if (column.label == label && column.kind == tables::KindNumber && column.width == 1) {
      return static_cast<int>(c);
    }
  }
  return -1;
}

// The cell of `row` in `column` when it is one number objrun believes.
bool NumberAt(const std::vector<std::vector<counters::Checked>>& row, int column, uint32_t* value) {
  // The order of the tests matters: each index is used only after the test that it exists. This
  // also lets callers pass the -1 of NumberColumn straight in. On false, `value` is left
  // untouched.
  if (column < 0 || static_cast<size_t>(column) >= row.size() || row[column].size() != 1 ||
      !row[column][0].sane) {
    return false;
  }
  *value = row[column][0].value;
  return true;
}

// Every table titled "registry" (the manager's, and any other object's of
// that title: the publisher's labels tell them apart), by key.
void Registry(const status::Snapshot& snapshot, std::string* out) {
  Family answers{"objrun_registry_answers_total", "counter",
                 "Regions the registry's publisher sent for the key (answers made).", ""};
  Family held{"objrun_registry_held", "gauge", "Requests for the key held now.", ""};
  Family replaced{"objrun_registry_replaced_total", "counter",
                  "Registrations of the key after its first.", ""};
  for (const status::PublishedRow& published : snapshot.published) {
    const tables::ReadTable& table = published.table;
    if (!table.published || table.title != "registry") continue;
    const int key = NumberColumn(table, "key");
    // Covers both a table without a usable key column (-1) and one whose key stands further right.
    if (key != 0) continue;  // the key names the row: the first column
    // Runs parallel to `families`: the same index must mean the same metric in both, and the loop
    // bound of 3 must match their length. A missing column is -1 here and costs only its own
    // samples, not those of the other two.
    const int columns[] = {NumberColumn(table, "answers"), NumberColumn(table, "held"),
                           NumberColumn(table, "replaced")};
    Family* families[] = {&answers, &held, &replaced};
    for (const auto& row : table.rows) {
      uint32_t keyValue = 0;
      // Without a believable key the row's samples could not be told apart, so the whole row is
      // skipped.
      if (!NumberAt(row, key, &keyValue)) continue;
      const std::vector<Label> labels = {{"publisher_id", std::to_string(published.publisher)},
                                         {"publisher", NameOf(snapshot, published.publisher)},
                                         {"key", std::to_string(keyValue)}};
      for (size_t i = 0; i < 3; ++i) {
        uint32_t value = 0;
        if (NumberAt(row, columns[i], &value)) Add(families[i], labels, value);
      }
    }
  }
  for (const Family* family : {&answers, &held, &replaced}) Append(*family, out);
}

// Notifications an object's subjects set for an observer they are not
// connected to (an answer that went nowhere), by object and observer
// address; `other` for the addresses beyond what the object's page holds.
void Lost(const status::Snapshot& snapshot, std::string* out) {
  Family lost{"objrun_object_lost_notifications_total", "counter",
              "Notifications the object set for an observer it is not connected to: answers "
              "that went nowhere (check the connect line to that observer).",
              ""};
  for (const status::LostRow& row : snapshot.lost) {
    // An observer with oid 12 and selector 3 reads "12:3". The `other` row stands for no single
    // address, so its observer_name below stays empty.
    const std::string observer =
        row.other ? std::string("other")
                  : std::to_string(row.observer.oid) + ":" + std::to_string(row.observer.selector);
    AddChecked(&lost,
               {{"id", std::to_string(row.object)},
                {"name", NameOf(snapshot, row.object)},
                {"observer", observer},
                {"observer_name", row.other ? std::string() : NameOf(snapshot, row.observer.oid)}},
               row.lost);
  }
  Append(lost, out);
}

// Decimal digits, 0 to `most`, no sign.
bool Number(const std::string& digits, int most, int* value) {
  uint64_t parsed = 0;
  // The upper bound passed here is what makes the narrowing to int below lossless.
  if (!os::ParseDecimal(digits, 0, static_cast<uint64_t>(most), &parsed)) return false;
  *value = static_cast<int>(parsed);
  return true;
}

}  // namespace

// Escapes what status::Shown returns, not the raw bytes. Backslash and double quote get a
// backslash in front. Apply it exactly once to a value, since a second pass would escape the
// backslashes of the first.
std::string LabelValue(const std::string& bytes) {
  std::string escaped;
  for (char c : status::Shown(bytes)) {
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      // Written as two characters, a backslash and an n, because a real newline would end the
      // sample line in the middle of the label.
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The order of the calls is the order of the output. Family names must stay distinct across the
// sections, because each section writes its own HELP and TYPE lines.
std::string Exposition(const status::Snapshot& snapshot) {
  std::string out;
  Objects(snapshot, &out);
  Connections(snapshot, &out);
  Regions(snapshot, &out);
  Registry(snapshot, &out);
  Lost(snapshot, &out);
  return out;
}

// Accepts a bare port, which gets the loopback host, or HOST:PORT with a numeric IPv4 host or a
// bracketed IPv6 one. Host names fail, as does an empty host such as ":80". Port 0 passes.
bool ParseAddress(const std::string& text, Address* address) {
  std::string host = "127.0.0.1";
  std::string port = text;
  // The last colon is the one before the port, as an IPv6 host has colons of its own. Without
  // brackets such a host ends up in the IPv4 test below and is refused.
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    unsigned char bytes[16];
    // The size test keeps "[]" out of this branch; the IPv4 test then rejects it.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
      if (inet_pton(AF_INET6, host.c_str(), bytes) != 1) return false;
    } else if (inet_pton(AF_INET, host.c_str(), bytes) != 1) {
      return false;
    }
  }
  int number = 0;
  if (!Number(port, 65535, &number)) return false;
  // Set only after host and port have both passed, so a false answer leaves `address` unchanged.
  // The host is stored without its brackets.
  address->host = host;
  address->port = number;
  return true;
}

std::string AddressText(const Address& address) {
  // Only an IPv6 host contains a colon. It gets back the brackets that ParseAddress removed, so
  // the text can be parsed again to the same address.
  const bool six = address.host.find(':') != std::string::npos;
  return (six ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

}  // namespace metrics
