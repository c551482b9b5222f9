// The published tables in the live view, in-process: each with its
// publisher, names from the run's objects, what is not believed as
// unknown, which table a request names (a title two objects publish names
// none), the labels they give the regions, the request lines that ask for
// them, and text shown as printable characters only.
#include "objrun/status_tables.h"

#include <gtest/gtest.h>

namespace {

// Builds by hand a small run whose object 1 publishes a table, and compares exact text, JSON,
// region labels and parsed requests with what the status functions give. Registry makes the table
// and ARun wraps it in a snapshot; the tests take a fresh snapshot and change it before rendering
// or labelling, so no state passes between them. Value makes a cell value that counts as believed
// unless its second argument is false.
counters::Checked Value(uint32_t value, bool sane = true) { return counters::Checked{value, sane}; }

tables::ReadTable Registry(const std::string& title) {
  tables::ReadTable table;
  table.published = true;
  table.title = title;
  // The last number matches how many values a cell of that column holds in the rows below: two for
  // "who", one for the others. Cells follow the column order.
  table.columns = {{"key", tables::KindNumber, 1},
                   {"who", tables::KindObject, 2},
                   {"mem", tables::KindMemory, 1},
                   {"odd", 0, 1}};
  // The first row mixes a known object (2), an unknown one (9) and a disbelieved value; the second
  // uses zeros, which stand for no object and no memory.
  table.rows = {{{Value(3)}, {Value(2), Value(9)}, {Value(5)}, {Value(1, false)}},
                {{Value(4)}, {Value(0), Value(0)}, {Value(0)}, {Value(7, false)}}};
  return table;
}

status::ObjectRow Object(OID id, const std::string& name) {
  status::ObjectRow row;
  row.id = id;
  row.name = name;
  return row;
}

status::Snapshot ARun() {
  status::Snapshot snapshot;
  snapshot.objects = {Object(1, "shmmgr"), Object(2, "peer")};
  snapshot.regions = {status::RegionRow{5, 4096, 2, true, {1, 2}, {}},
                      status::RegionRow{6, 4096, 2, true, {2}, {}}};
  snapshot.published = {{1, Registry("registry")}};
  return snapshot;
}

std::string Answer(const status::Snapshot& snapshot, const std::string& line) {
  status::Request request;
  if (!status::ParseRequest(line, &request)) return "not a request: " + line;
  return status::Render(snapshot, request);
}

const char RegistryRows[] =
    "key  who     mem  odd\n"
    "3    peer ?  5    ?\n"
    "4    -       -    ?\n";

TEST(PublishedTables, ShownWithTheirPublisherAndUnknownsMarked) {
  EXPECT_EQ(Answer(ARun(), "registry"),
            "registry, published by object 1 (shmmgr)\n" + std::string(RegistryRows));
  EXPECT_EQ(Answer(ARun(), "registry json"),
            "{\"published\":[{\"title\":\"registry\",\"publisher\":{\"id\":1,\"name\":\"shmmgr\"},"
            "\"rows\":[{\"key\":3,\"who\":[\"peer\",null],\"mem\":5,\"odd\":null},"
            "{\"key\":4,\"who\":[],\"mem\":null,\"odd\":null}]}]}\n");
  std::string all = Answer(ARun(), "json");
  EXPECT_EQ(all.rfind("{\"objects\":[{\"id\":1,", 0), 0u) << all;
  EXPECT_NE(all.find("],\"regions\":[{\"id\":5,"), std::string::npos) << all;
  EXPECT_NE(
      all.find("}],\"lost\":[],\"published\":[{\"title\":\"registry\",\"publisher\":{\"id\":1,"),
      std::string::npos)
      << all;
  // Nobody published: still the key, so that a reader need not guess.
  status::Snapshot none = ARun();
  none.published.clear();
  const std::string empty = Answer(none, "json");
  const std::string end = "}],\"lost\":[],\"published\":[]}\n";
  ASSERT_GT(empty.size(), end.size());
  EXPECT_EQ(empty.substr(empty.size() - end.size()), end) << empty;
}

// A title names a table while one object publishes it; ID/TITLE names the
// table of that object. Titles are shown as they are: no renaming.
TEST(PublishedTables, ATitleThatTwoObjectsPublishNamesNeither) {
  status::Snapshot snapshot = ARun();
  snapshot.objects.push_back(Object(3, "quiet"));
  snapshot.published.push_back({2, Registry("registry")});
  snapshot.published.push_back({3, tables::ReadTable{}});  // a page that says nothing
  snapshot.published.push_back({4, Registry("x y")});      // no object of the run
  const std::string byPeer = "registry, published by object 2 (peer)\n" + std::string(RegistryRows);
  struct Case {
    const char* line;
    std::string answer;
  };
  const Case cases[] = {
      {"registry",
       "error: 2 objects published a table named registry: object 1 (shmmgr), object 2 (peer); "
       "ask for one as ID/registry, as 1/registry\n"},
      {"2/registry", byPeer},
      {"1/registry", "registry, published by object 1 (shmmgr)\n" + std::string(RegistryRows)},
      {"9/registry", "error: there is no object 9 in the run\n"},
      {"3/registry", "error: object 3 (quiet) published no table named registry\n"},
      {"2/other",
       "error: object 2 (peer) published no table named other; its table is 2/registry\n"},
      {"nothing json", "error: no object published a table named nothing\n"},
      {"x\\x5cx20y", "error: no object published a table named x\\x5cx5cx20y\n"},
      {"x\\x20y", "x\\x20y, published by object 4 (?)\n" + std::string(RegistryRows)},
  };
  for (const Case& c : cases) EXPECT_EQ(Answer(snapshot, c.line), c.answer) << c.line;

  const std::string all = Answer(snapshot, "");
  EXPECT_NE(all.find("\n\nregistry, published by object 1 (shmmgr)\n" + std::string(RegistryRows) +
                     "\n" + byPeer + "\nx\\x20y, published by object 4 (?)\n"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("table_"), std::string::npos) << all;
  const std::string json = Answer(snapshot, "json");
  EXPECT_NE(json.find("\"published\":[{\"title\":\"registry\",\"publisher\":{\"id\":1,\"name\":"
                      "\"shmmgr\"},\"rows\":[{"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("]},{\"title\":\"registry\",\"publisher\":{\"id\":2,\"name\":\"peer\"},"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("]},{\"title\":\"x\\\\x20y\",\"publisher\":{\"id\":4,\"name\":\"?\"},"),
            std::string::npos)
      << json;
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
            "registry, published by object 1 (shmmgr)\n"
            "key  who      mem  odd\n"
            "3    peer #9  5    ?\n"
            "4    -        -    ?\n");
  snapshot.lastId = 8;
  EXPECT_EQ(status::Render(snapshot, registry),
            "registry, published by object 1 (shmmgr)\n"
            "key  who     mem  odd\n"
            "3    peer ?  5    ?\n"
            "4    -       -    ?\n");
  // The count's key is no table's name.
  status::Request named;
  EXPECT_FALSE(status::ParseRequest("more_dead_objects", &named));
}

// The regions are labelled by the table's publisher too: another object's
// "registry" cannot label a region as the manager's.
TEST(PublishedTables, MemoryIdsLabelTheRegionsWithTheirPublisher) {
  status::Snapshot snapshot = ARun();
  snapshot.published.push_back({2, Registry("o\x1b")});
  snapshot.published[1].table.rows[1][2][0] = Value(6);
  snapshot.published[1].table.rows[1][0][0] = Value(8, false);
  snapshot.published[1].table.columns[2].label = "m\x9b";
  status::LabelRegions(&snapshot);
  EXPECT_EQ(snapshot.regions[0].what, "1/registry key 3: mem; 2/o\\x1b key 3: m\\x9b");
  EXPECT_EQ(snapshot.regions[1].what, "2/o\\x1b key ?: m\\x9b");
  // Shown once: the label is not escaped again.
  EXPECT_EQ(Answer(snapshot, "regions json"),
            "{\"regions\":[{\"id\":5,\"size\":4096,\"creator\":2,\"creator_name\":\"peer\","
            "\"allowed\":true,\"holders\":[1,2],\"holder_names\":[\"shmmgr\",\"peer\"],"
            "\"what\":\"1/registry key 3: mem; 2/o\\\\x1b key 3: m\\\\x9b\"},"
            "{\"id\":6,\"size\":4096,\"creator\":2,\"creator_name\":\"peer\",\"allowed\":true,"
            "\"holders\":[2],\"holder_names\":[\"peer\"],"
            "\"what\":\"2/o\\\\x1b key ?: m\\\\x9b\"}]}\n");
}

// The creator and the holders by name beside their ids, as objrun keeps
// its objects' rows: a dead one without a row by its id alone; a channel's
// rings were made by objrun. The JSON keeps the ids and adds the names.
TEST(RegionsTable, NamesBesideIds) {
  status::Snapshot snapshot = ARun();
  snapshot.lastId = 7;
  snapshot.objects.push_back(Object(3, "a b"));
  snapshot.regions = {status::RegionRow{5, 4096, 7, true, {1, 3, 7}, {}},
                      status::RegionRow{0, 64, 0, false, {1, 2}, "rings of the channel 1-2"}};
  EXPECT_EQ(Answer(snapshot, "regions"),
            "id  size  creator  allowed  holders               what\n"
            "5   4096  #7       yes      shmmgr#1 a\\x20b#3 #7  -\n"
            "-   64    objrun   no       shmmgr#1 peer#2       rings of the channel 1-2\n");
  EXPECT_EQ(
      Answer(snapshot, "regions json"),
      "{\"regions\":[{\"id\":5,\"size\":4096,\"creator\":7,\"creator_name\":\"#7\","
      "\"allowed\":true,\"holders\":[1,3,7],\"holder_names\":[\"shmmgr\",\"a\\\\x20b\",\"#7\"],"
      "\"what\":null},{\"id\":null,\"size\":64,\"creator\":0,\"creator_name\":\"objrun\","
      "\"allowed\":false,\"holders\":[1,2],\"holder_names\":[\"shmmgr\",\"peer\"],"
      "\"what\":\"rings of the channel 1-2\"}]}\n");
}

// Notifications set for observers their subjects did not have: by the
// object that lost them and the observer's address, named when it is an
// object of the run ("#ID" for a dead one without a row, "?" for an id
// never handed out), the addresses beyond the page's entries as "other".
TEST(LostTable, ByObjectAndObserverAddress) {
  status::Snapshot snapshot = ARun();
  snapshot.lastId = 5;
  snapshot.lost = {{1, false, {2, 9}, Value(3)},
                   {1, false, {4, -1}, Value(1)},
                   {1, false, {77, 9}, Value(4294967295u)},
                   {1, true, {0, 0}, Value(12)},
                   {2, false, {1, 5}, Value(0, false)}};
  EXPECT_EQ(Answer(snapshot, "lost"),
            "from      observer  observer_name  lost\n"
            "shmmgr#1  2:9       peer           3\n"
            "shmmgr#1  4:-1      #4             1\n"
            "shmmgr#1  77:9      ?              4294967295\n"
            "shmmgr#1  other     -              12\n"
            "peer#2    1:5       shmmgr         ?\n");
  EXPECT_EQ(
      Answer(snapshot, "lost json"),
      "{\"lost\":[{\"from\":1,\"from_name\":\"shmmgr\",\"observer\":{\"oid\":2,\"selector\":9},"
      "\"observer_name\":\"peer\",\"lost\":3},"
      "{\"from\":1,\"from_name\":\"shmmgr\",\"observer\":{\"oid\":4,\"selector\":-1},"
      "\"observer_name\":\"#4\",\"lost\":1},"
      "{\"from\":1,\"from_name\":\"shmmgr\",\"observer\":{\"oid\":77,\"selector\":9},"
      "\"observer_name\":null,\"lost\":4294967295},"
      "{\"from\":1,\"from_name\":\"shmmgr\",\"observer\":null,\"observer_name\":null,"
      "\"lost\":12},"
      "{\"from\":2,\"from_name\":\"peer\",\"observer\":{\"oid\":1,\"selector\":5},"
      "\"observer_name\":\"shmmgr\",\"lost\":null}]}\n");
  // In the view of everything, after the regions.
  EXPECT_NE(Answer(snapshot, "").find("\n\nlost\nfrom      observer"), std::string::npos);
}

// A published table's rows with nothing but their first column are left
// out of the text, with a line that counts them, unless asked for with
// "all"; a row with a value not believed is not nothing. The JSON has
// every row either way.
TEST(PublishedTables, RowsWithNothingAreLeftOutOfTheTextUnlessAll) {
  status::Snapshot snapshot = ARun();
  tables::ReadTable& table = snapshot.published[0].table;
  table.rows[1][3][0] = Value(0);  // key 4: nothing at all now
  table.rows.push_back({{Value(5)}, {Value(0), Value(0)}, {Value(0)}, {Value(0)}});
  table.rows.push_back({{Value(6)}, {Value(0), Value(0, false)}, {Value(0)}, {Value(0)}});
  const std::string shown =
      "registry, published by object 1 (shmmgr)\n"
      "key  who     mem  odd\n"
      "3    peer ?  5    ?\n"
      "6    ?       -    -\n";
  EXPECT_EQ(Answer(snapshot, "registry"),
            shown + "and 2 rows with nothing but their key (--all shows them)\n");
  EXPECT_EQ(Answer(snapshot, "registry all"),
            "registry, published by object 1 (shmmgr)\n"
            "key  who     mem  odd\n"
            "3    peer ?  5    ?\n"
            "4    -       -    -\n"
            "5    -       -    -\n"
            "6    ?       -    -\n");
  EXPECT_NE(Answer(snapshot, "").find(shown + "and 2 rows"), std::string::npos);
  table.rows.pop_back();
  table.rows.pop_back();
  EXPECT_EQ(Answer(snapshot, "registry"),
            "registry, published by object 1 (shmmgr)\n"
            "key  who     mem  odd\n"
            "3    peer ?  5    ?\n"
            "and 1 row with nothing but its key (--all shows them)\n");
  for (const char* line : {"registry json", "registry all json"}) {
    const std::string json = Answer(snapshot, line);
    EXPECT_NE(json.find("{\"key\":4,\"who\":[],\"mem\":null,\"odd\":null}"), std::string::npos)
        << json;
  }
}

TEST(PublishedTables, RequestLines) {
  struct Case {
    std::string line;
    bool taken;
    status::Table table;
    const char* published;
    OID publisher;
    bool json;
    bool all = false;
  };
  const auto Published = status::Table::Published;
  const auto All = status::Table::All;
  const Case cases[] = {
      {"registry json", true, Published, "registry", 0, true},
      {"regions", true, status::Table::Regions, "", 0, false},
      {"json", true, All, "", 0, true},
      {"all", true, All, "", 0, false, true},
      {"registry all json", true, Published, "registry", 0, true, true},
      {"lost all", true, status::Table::Lost, "", 0, false, true},
      {"all registry", false, All, "", 0, false},
      {"json all", false, All, "", 0, false},
      {"all all", false, All, "", 0, false},
      {"3/registry", true, Published, "registry", 3, false},
      {"4294967295/a/b json", true, Published, "a/b", 4294967295u, true},
      {"3/", true, Published, "", 3, false},
      {"Registry", true, Published, "Registry", 0, false},
      {"t\\x1b\xc3\xa9", true, Published, "t\\x1b\xc3\xa9", 0, false},
      {"json registry", false, All, "", 0, false},
      {"objects registry", false, All, "", 0, false},
      {"0/registry", false, All, "", 0, false},
      {"03/registry", false, All, "", 0, false},
      {"4294967296/registry", false, All, "", 0, false},
      {"a/registry", false, All, "", 0, false},
      {"/registry", false, All, "", 0, false},
      {"t\x1b", false, All, "", 0, false},
      {"t\x7f", false, All, "", 0, false},
      {std::string("t\0u", 3), false, All, "", 0, false},
  };
  for (const Case& c : cases) {
    status::Request request;
    ASSERT_EQ(status::ParseRequest(c.line, &request), c.taken) << c.line;
    if (!c.taken) continue;
    EXPECT_EQ(request.table, c.table) << c.line;
    EXPECT_EQ(request.published, c.published) << c.line;
    EXPECT_EQ(request.publisher, c.publisher) << c.line;
    EXPECT_EQ(request.json, c.json) << c.line;
    EXPECT_EQ(request.all, c.all) << c.line;
    EXPECT_EQ(status::RequestLine(request), c.line + "\n");
  }
}

// Printable characters pass; every other byte is \xhh: controls of C0,
// DEL and C1 (as UTF-8 and as a byte), what is not UTF-8, and the
// characters that show as blank or nothing or turn the line around.
TEST(ShownText, PrintableCharactersOnly) {
  struct Case {
    std::string bytes;
    std::string shown;
  };
  const Case cases[] = {
      {"Writer.Data_1", "Writer.Data_1"},
      {"a b", "a\\x20b"},
      {"back\\slash", "back\\x5cslash"},
      {"\"quoted\"", "\"quoted\""},
      {"\x1b[2J", "\\x1b[2J"},
      {"\t\n\r\x7f", "\\x09\\x0a\\x0d\\x7f"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\xc2\x80"
       "x\xc2\x9b"
       "31m\xc2\x9f",
       "\\xc2\\x80x\\xc2\\x9b31m\\xc2\\x9f"},
      {"\x9b"
       "31m\x85",
       "\\x9b31m\\x85"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc0\xaf", "\\xc0\\xaf"},                    // an overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"ab\xe2\x86", "ab\\xe2\\x86"},                // cut short
      {"\xe2\x86"
       "A",
       "\\xe2\\x86A"},
      {"caf\xc3\xa9\xe2\x86\x92\xf0\x9f\x98\x80\xc2\xa1",
       "caf\xc3\xa9\xe2\x86\x92\xf0\x9f\x98\x80\xc2\xa1"},
      {"\xe2\x80\xae"
       "evil",
       "\\xe2\\x80\\xae"
       "evil"},  // right-to-left override
      {"\xc2\xa0\xe2\x80\x8b\xef\xbb\xbf", "\\xc2\\xa0\\xe2\\x80\\x8b\\xef\\xbb\\xbf"},
      {"\xe2\x80\xa8\xe2\x81\xa6\xe3\x80\x80", "\\xe2\\x80\\xa8\\xe2\\x81\\xa6\\xe3\\x80\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(status::Shown(c.bytes), c.shown) << c.shown;
}

}  // namespace
