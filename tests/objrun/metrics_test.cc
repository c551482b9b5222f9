// The exposition text of objrun --metrics, in-process: label values as the
// format and the live view want them, every family with HELP and TYPE
// before its samples, counters and gauges told apart, no sample for what
// objrun does not believe, the registry by key with its publisher; and the
// addresses --metrics takes.
#include "objrun/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

counters::Checked Value(uint32_t value, bool sane = true) { return counters::Checked{value, sane}; }

TEST(MetricsLabels, EscapedAsTheFormatAndShownAsTheView) {
  const std::pair<std::string, std::string> cases[] = {
      {"shmmgr", "shmmgr"},
      {"say \"hi\"", "say\\\\x20\\\"hi\\\""},  // the space as the view shows it
      {"back\\slash", "back\\\\x5cslash"},     // the view's \x5c, its backslash escaped
      {"two\nlines", "two\\\\x0alines"},       // no newline reaches the text
      {"\x1b[2J", "\\\\x1b[2J"},               // a terminal's control
      {std::string("\xff", 1), "\\\\xff"},     // no UTF-8
      {"caf\xc3\xa9", "caf\xc3\xa9"},          // printable UTF-8 as it is
      {"\xe2\x80\xae"
       "evil",
       "\\\\xe2\\\\x80\\\\xaeevil"},  // turns the text around
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::LabelValue(c.first), c.second) << c.first;
}

status::ObjectRow Object(OID id, const std::string& name, const std::string& state) {
  status::ObjectRow row;
  row.id = id;
  row.name = name;
  row.state = state;
  row.pid = 100 + id;
  row.counted = true;
  row.counts = {Value(5), Value(6), Value(1), Value(2), Value(7), Value(8)};
  return row;
}

tables::ReadTable Registry() {
  tables::ReadTable table;
  table.published = true;
  table.title = "registry";
  table.columns = {{"key", tables::KindNumber, 1},
                   {"replaced", tables::KindNumber, 1},
                   {"held", tables::KindNumber, 1},
                   {"answers", tables::KindNumber, 1}};
  table.rows = {{{Value(3)}, {Value(1)}, {Value(0)}, {Value(4)}},
                {{Value(4)}, {Value(0)}, {Value(2)}, {Value(9, false)}},
                {{Value(5, false)}, {Value(1)}, {Value(1)}, {Value(1)}}};
  return table;
}

// A run of a manager, a peer with a name that holds a quote, a peer whose
// page says nothing believable, and a dead one.
status::Snapshot ARun() {
  status::Snapshot snapshot;
  status::ObjectRow odd = Object(3, "odd", "running");
  odd.counts.sent = Value(77, false);
  odd.counts.backlog = Value(99999, false);
  status::ObjectRow unpaged = Object(4, "gone", "exited");
  unpaged.counted = false;
  unpaged.pid = -1;
  snapshot.objects = {Object(1, "shmmgr", "running"), Object(2, "pe\"er", "starting"), odd,
                      unpaged};
  snapshot.objects[0].services = {"SharedMemMgr"};
  snapshot.moreDead = 2;
  snapshot.lastId = 8;
  counters::ConnectionView reported{true, Value(1), Value(3), Value(10), Value(0), Value(2)};
  snapshot.connections = {{"SharedMemMgr.SendRegion.SMMSharedMemRegion.S", "P.O", reported},
                          {"Q.S", "SharedMemMgr.RequestRegion.RequestInfo.O", {}}};
  snapshot.regions = {{5, 4096, 2, true, {2}, ""},
                      {6, 8192, 2, true, {1, 2}, ""},
                      {7, 100, 8, false, {}, ""},
                      {0, 131584, 0, false, {1, 2}, "rings of the channel 1-2"}};
  tables::ReadTable other = Registry();
  other.columns[0].label = "slot";  // not keyed: no registry of the manager's shape
  snapshot.published = {{1, Registry()}, {2, Registry()}, {3, other}};
  snapshot.lost = {{1, false, {2, 9}, Value(3)},
                   {1, true, {0, 0}, Value(5)},
                   {2, false, {4, 8}, Value(6, false)}};
  return snapshot;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The name at `at` of `line`: lower-case letters and '_'.
std::string NameAt(const std::string& line, size_t* at) {
  const size_t from = *at;
  while (*at < line.size() && ((line[*at] >= 'a' && line[*at] <= 'z') || line[*at] == '_')) ++*at;
  return line.substr(from, *at - from);
}

// A sample line, `NAME{LABEL="VALUE",...} DIGITS`, its values escaped as
// the format wants (only \\, \" and \n after a backslash, no bare quote):
// its family's name, or empty when the line is none.
std::string SampleOf(const std::string& line) {
  size_t at = 0;
  const std::string name = NameAt(line, &at);
  if (name.empty()) return "";
  if (at < line.size() && line[at] == '{') {
    do {
      ++at;
      if (NameAt(line, &at).empty() || line.compare(at, 2, "=\"") != 0) return "";
      for (at += 2; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' &&
            (++at == line.size() || std::string("\\\"n").find(line[at]) == std::string::npos)) {
          return "";
        }
      }
      if (++at >= line.size()) return "";
    } while (line[at] == ',');
    if (line[at++] != '}') return "";
  }
  if (at + 1 >= line.size() || line[at] != ' ') return "";
  for (++at; at < line.size(); ++at) {
    if (line[at] < '0' || line[at] > '9') return "";
  }
  return name;
}

// The text as a scraper reads it: every line a HELP, a TYPE or a sample of
// the family declared just before; each family once; counters end in
// _total; label values hold no bare quote, backslash or newline.
TEST(MetricsText, EveryFamilyDeclaredOnceBeforeItsSamples) {
  const std::string text = metrics::Exposition(ARun());
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  std::map<std::string, std::string> types;
  std::string family;
  std::string helped;
  size_t samples = 0;
  for (const std::string& line : LinesOf(text)) {
    std::istringstream words(line);
    std::string hash, kind, name, rest;
    words >> hash >> kind >> name >> rest;
    if (hash == "#" && kind == "HELP" && !rest.empty()) {
      helped = name;
      EXPECT_EQ(types.count(helped), 0u) << "declared twice: " << line;
    } else if (hash == "#" && kind == "TYPE") {
      EXPECT_EQ(name, helped) << "TYPE without its HELP: " << line;
      EXPECT_TRUE(rest == "counter" || rest == "gauge") << line;
      family = name;
      types[family] = rest;
      const bool total = family.size() > 6 && family.compare(family.size() - 6, 6, "_total") == 0;
      EXPECT_EQ(total, rest == "counter") << line;
    } else {
      EXPECT_EQ(SampleOf(line), family) << "not a sample of its family: " << line;
      ++samples;
    }
  }
  EXPECT_EQ(types.size(), 22u);
  EXPECT_GT(samples, 50u);
  // The checker itself: what it must refuse.
  for (const char* bad :
       {"m{a=\"x\"y\"} 1", "m{a=\"x\\y\"} 1", "m{a=\"x\"} -1", "m{a=x} 1", "m 1 2"}) {
    EXPECT_EQ(SampleOf(bad), "") << bad;
  }
}

TEST(MetricsText, TheSamplesOfARun) {
  const std::string text = metrics::Exposition(ARun());
  auto has = [&](const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
  };
  auto absent = [&](const std::string& start) {
    return text.find("\n" + start) == std::string::npos;
  };
  // Objects, by id and name; the name as the view shows it, escaped.
  EXPECT_TRUE(has("objrun_object_sent_total{id=\"1\",name=\"shmmgr\"} 5")) << text;
  EXPECT_TRUE(has("objrun_object_received_total{id=\"2\",name=\"pe\\\"er\"} 6")) << text;
  EXPECT_TRUE(has("objrun_object_to_objrun_total{id=\"1\",name=\"shmmgr\"} 7"));
  EXPECT_TRUE(has("objrun_object_from_objrun_total{id=\"1\",name=\"shmmgr\"} 8"));
  EXPECT_TRUE(has("objrun_object_backlog{id=\"1\",name=\"shmmgr\"} 2"));
  // What objrun does not believe, and a page it does not have: no sample.
  EXPECT_TRUE(absent("objrun_object_sent_total{id=\"3\""));
  EXPECT_TRUE(absent("objrun_object_backlog{id=\"3\""));
  EXPECT_TRUE(has("objrun_object_dropped_total{id=\"3\",name=\"odd\"} 1"));
  EXPECT_TRUE(absent("objrun_object_dropped_total{id=\"4\""));
  EXPECT_TRUE(absent("objrun_object_pid{id=\"4\""));
  EXPECT_TRUE(has("objrun_object_pid{id=\"2\",name=\"pe\\\"er\"} 102"));
  // A state set: one 1 per object, every state there.
  EXPECT_TRUE(has("objrun_object_state{id=\"4\",name=\"gone\",state=\"exited\"} 1"));
  EXPECT_TRUE(has("objrun_object_state{id=\"4\",name=\"gone\",state=\"running\"} 0"));
  EXPECT_TRUE(has("objrun_object_state{id=\"2\",name=\"pe\\\"er\",state=\"starting\"} 1"));
  EXPECT_TRUE(has("objrun_object_service{id=\"1\",name=\"shmmgr\",service=\"SharedMemMgr\"} 1"));
  EXPECT_TRUE(has("objrun_dead_objects_forgotten_total 2"));
  // A connection its subject reported; the other has no sample.
  const std::string connection =
      "{subject=\"SharedMemMgr.SendRegion.SMMSharedMemRegion.S\",observer=\"P.O\"} ";
  EXPECT_TRUE(has("objrun_connection_ready" + connection + "1"));
  EXPECT_TRUE(has("objrun_connection_queued" + connection + "3"));
  EXPECT_TRUE(has("objrun_connection_sent_total" + connection + "10"));
  EXPECT_TRUE(has("objrun_connection_skipped_total" + connection + "0"));
  EXPECT_TRUE(has("objrun_connection_dropped_total" + connection + "2"));
  EXPECT_TRUE(text.find("subject=\"Q.S\"") == std::string::npos);
  // Regions summed by creator, the dead one by its id, the rings objrun's.
  EXPECT_TRUE(has("objrun_regions{creator_id=\"2\",creator=\"pe\\\"er\"} 2"));
  EXPECT_TRUE(has("objrun_region_bytes{creator_id=\"2\",creator=\"pe\\\"er\"} 12288"));
  EXPECT_TRUE(has("objrun_regions{creator_id=\"8\",creator=\"#8\"} 1"));
  EXPECT_TRUE(has("objrun_region_bytes{creator_id=\"0\",creator=\"objrun\"} 131584"));
  // Each registry by its publisher and key; an unbelieved cell, and a row
  // whose key is unbelieved, have no sample; a table not keyed is none.
  const std::string key3 = "{publisher_id=\"1\",publisher=\"shmmgr\",key=\"3\"} ";
  EXPECT_TRUE(has("objrun_registry_answers_total" + key3 + "4"));
  EXPECT_TRUE(has("objrun_registry_replaced_total" + key3 + "1"));
  EXPECT_TRUE(has("objrun_registry_held" + key3 + "0"));
  EXPECT_TRUE(has("objrun_registry_held{publisher_id=\"1\",publisher=\"shmmgr\",key=\"4\"} 2"));
  EXPECT_TRUE(
      absent("objrun_registry_answers_total{publisher_id=\"1\",publisher=\"shmmgr\",key=\"4\"}"));
  EXPECT_TRUE(
      has("objrun_registry_answers_total{publisher_id=\"2\",publisher=\"pe\\\"er\",key=\"3\"} 4"));
  EXPECT_TRUE(text.find("key=\"5\"") == std::string::npos);
  EXPECT_TRUE(text.find("publisher_id=\"3\"") == std::string::npos);
  // Lost notifications by object and observer, the rest together; an
  // unbelieved count has no sample.
  EXPECT_TRUE(
      has("objrun_object_lost_notifications_total{id=\"1\",name=\"shmmgr\",observer=\"2:9\","
          "observer_name=\"pe\\\"er\"} 3"))
      << text;
  EXPECT_TRUE(
      has("objrun_object_lost_notifications_total{id=\"1\",name=\"shmmgr\",observer=\"other\","
          "observer_name=\"\"} 5"));
  EXPECT_TRUE(absent("objrun_object_lost_notifications_total{id=\"2\""));
}

TEST(MetricsAddress, PortAndAddressOrRefused) {
  const std::pair<std::string, std::string> taken[] = {
      {"9464", "127.0.0.1:9464"},
      {"0", "127.0.0.1:0"},
      {"0.0.0.0:80", "0.0.0.0:80"},
      {"[::1]:9464", "[::1]:9464"},
      {"127.0.0.2:65535", "127.0.0.2:65535"},
  };
  for (const auto& c : taken) {
    metrics::Address address;
    ASSERT_TRUE(metrics::ParseAddress(c.first, &address)) << c.first;
    EXPECT_EQ(metrics::AddressText(address), c.second);
  }
  for (const char* bad : {"", "65536", "-1", "+80", "x", "9464 ", "1.2.3:80", "::1:80", "[::1]",
                          "localhost:80", ":80", "[]:80", "127.0.0.1:", "123456"}) {
    metrics::Address address;
    EXPECT_FALSE(metrics::ParseAddress(bad, &address)) << bad;
  }
}

}  // namespace
