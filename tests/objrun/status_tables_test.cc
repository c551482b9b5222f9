// The published tables in the live view, in-process: names from the run's
// objects, what is not believed as unknown, the tables' names, the labels
// they give the regions, and the request lines that ask for them.
#include "objrun/status_tables.h"

#include <gtest/gtest.h>

namespace {

counters::Checked Value(uint32_t value, bool sane = true) { return counters::Checked{value, sane}; }

tables::ReadTable Registry(const std::string& title) {
  tables::ReadTable table;
  table.published = true;
  table.title = title;
  table.columns = {{"key", tables::KindNumber, 1},
                   {"who", tables::KindObject, 2},
                   {"mem", tables::KindMemory, 1},
                   {"odd", 0, 1}};
  table.rows = {{{Value(3)}, {Value(2), Value(9)}, {Value(5)}, {Value(1, false)}},
                {{Value(4)}, {Value(0), Value(0)}, {Value(0)}, {Value(7, false)}}};
  return table;
}

status::Snapshot ARun() {
  status::Snapshot snapshot;
  status::ObjectRow manager;
  manager.id = 1;
  manager.name = "shmmgr";
  status::ObjectRow peer;
  peer.id = 2;
  peer.name = "peer";
  snapshot.objects = {manager, peer};
  snapshot.regions = {status::RegionRow{5, 4096, 2, true, {1, 2}, {}},
                      status::RegionRow{6, 4096, 2, true, {2}, {}}};
  snapshot.published = {{1, Registry("registry")}};
  return snapshot;
}

TEST(PublishedTables, ShownByNameWithUnknownsMarked) {
  status::Request request;
  ASSERT_TRUE(status::ParseRequest("registry", &request));
  EXPECT_EQ(status::Render(ARun(), request),
            "key  who     mem  odd\n"
            "3    peer ?  5    ?\n"
            "4    -       -    ?\n");
  request.json = true;
  EXPECT_EQ(status::Render(ARun(), request),
            "{\"registry\":[{\"key\":3,\"who\":[\"peer\",null],\"mem\":5,\"odd\":null},"
            "{\"key\":4,\"who\":[],\"mem\":null,\"odd\":null}]}\n");
}

TEST(PublishedTables, NamedByTitleUnlessItIsNoNameOrTaken) {
  status::Snapshot snapshot = ARun();
  tables::ReadTable unpublished;
  snapshot.published.push_back({2, Registry("registry")});
  snapshot.published.push_back({3, Registry("Bad title\n")});
  snapshot.published.push_back({4, unpublished});
  status::Request all;
  std::string text = status::Render(snapshot, all);
  EXPECT_NE(text.find("\nregistry (published by shmmgr)\nkey  who"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntable_2 (published by peer)\nkey  who"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntable_3 (published by object 3)\nkey  who"), std::string::npos) << text;
  EXPECT_EQ(text.find("table_4"), std::string::npos) << text;
  status::Request missing;
  ASSERT_TRUE(status::ParseRequest("nothing json", &missing));
  EXPECT_EQ(status::Render(snapshot, missing),
            "error: no object published a table named nothing\n");
}

// objrun keeps the rows of the last few dead objects: the rest are a count
// below the objects table (and beside it in JSON), and a published table
// names one of them by its id, an id never handed out as unknown.
TEST(PublishedTables, DeadObjectsWithoutARowAreCountedAndShownById) {
  status::Snapshot snapshot = ARun();
  snapshot.moreDead = 6;
  snapshot.lastId = 9;
  status::Request objects;
  ASSERT_TRUE(status::ParseRequest("objects", &objects));
  std::string text = status::Render(snapshot, objects);
  EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), "and 6 more dead objects\n")
      << text;
  objects.json = true;
  text = status::Render(snapshot, objects);
  EXPECT_EQ(text.substr(text.rfind(']')), "],\"more_dead_objects\":6}\n") << text;
  status::Request registry;
  ASSERT_TRUE(status::ParseRequest("registry", &registry));
  EXPECT_EQ(status::Render(snapshot, registry),
            "key  who      mem  odd\n"
            "3    peer #9  5    ?\n"
            "4    -        -    ?\n");
  snapshot.lastId = 8;
  EXPECT_EQ(status::Render(snapshot, registry),
            "key  who     mem  odd\n"
            "3    peer ?  5    ?\n"
            "4    -       -    ?\n");
  // The count's key is no table's name.
  status::Request named;
  EXPECT_FALSE(status::ParseRequest("more_dead_objects", &named));
}

TEST(PublishedTables, MemoryIdsLabelTheRegions) {
  status::Snapshot snapshot = ARun();
  snapshot.published.push_back({2, Registry("other")});
  snapshot.published[1].table.rows[1][2][0] = Value(6);
  snapshot.published[1].table.rows[1][0][0] = Value(8, false);
  status::LabelRegions(&snapshot);
  EXPECT_EQ(snapshot.regions[0].what, "registry key 3: mem; other key 3: mem");
  EXPECT_EQ(snapshot.regions[1].what, "other key ?: mem");
}

TEST(PublishedTables, RequestLines) {
  struct Case {
    const char* line;
    bool taken;
    status::Table table;
    const char* published;
    bool json;
  };
  const Case cases[] = {
      {"registry json", true, status::Table::Published, "registry", true},
      {"regions", true, status::Table::Regions, "", false},
      {"a_9", true, status::Table::Published, "a_9", false},
      {"json registry", false, status::Table::All, "", false},
      {"objects registry", false, status::Table::All, "", false},
      {"Registry", false, status::Table::All, "", false},
      {"9lives", false, status::Table::All, "", false},
      {"a-table", false, status::Table::All, "", false},
      {"sixteen_letters_", false, status::Table::All, "", false},
  };
  for (const Case& c : cases) {
    status::Request request;
    ASSERT_EQ(status::ParseRequest(c.line, &request), c.taken) << c.line;
    if (!c.taken) continue;
    EXPECT_EQ(request.table, c.table) << c.line;
    EXPECT_EQ(request.published, c.published) << c.line;
    EXPECT_EQ(request.json, c.json) << c.line;
    EXPECT_EQ(status::RequestLine(request), std::string(c.line) + "\n");
  }
}

}  // namespace
