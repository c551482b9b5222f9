#include "objrun/status_tables.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <utility>

#include "objrun/report.h"

namespace status {
namespace {

// One value, as the text table and the JSON document show it.
struct Cell {
  std::string text;
  std::string json;
};

struct Publication;

// A table built once and rendered either way.
struct Grid {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
  std::string heading;                       // a published table's line above it
  const Publication* publication = nullptr;  // null: a built-in table
  // Dead objects without a row (the objects table): a line below the rows,
  // and in JSON a count beside the table.
  uint64_t more = 0;
  // Columns of the JSON document alone (empty: none); the text shows what
  // they hold in another column.
  std::vector<bool> jsonOnly = {};
  // The rows with nothing but their first column (a published table):
  // whether each is one, and whether the text leaves them out.
  std::vector<bool> empty = {};
  bool leaveOutEmpty = false;
};

// The length of the well-formed UTF-8 sequence at `at` and its code point
// in `point`, or 0 when the bytes there are none (a stray continuation
// byte, an overlong form, a surrogate, beyond U+10FFFF, or cut short).
size_t Utf8At(const std::string& text, size_t at, uint32_t* point) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                  : lead >= 0xe0 && lead <= 0xef ? 3
                  : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  // The second byte's range depends on the lead; the rest are 80 - BF.
  unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  *point = lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
    *point = *point << 6 | (byte(at + i) & 0x3f);
  }
  return length;
}

// Whether a character beyond ASCII is shown as it is: not a C1 control,
// and none that a terminal shows as a blank or as nothing or that turns
// the text around, so that what an object wrote cannot pass for a column
// gap, hide a part of itself or reorder the line.
bool ShownAsIs(uint32_t point) {
  struct Range {
    uint32_t first;
    uint32_t last;
  };
  static constexpr Range Hidden[] = {
      {0x80, 0xa0},        // C1 (CSI among them), the no-break space
      {0xad, 0xad},        // soft hyphen
      {0x61c, 0x61c},      // Arabic letter mark
      {0x1680, 0x1680},    // Ogham space
      {0x180e, 0x180e},    // Mongolian vowel separator
      {0x2000, 0x200f},    // spaces, zero widths, the direction marks
      {0x2028, 0x202f},    // line and paragraph separators, embeddings, overrides
      {0x205f, 0x206f},    // a space, the word joiner, invisible operators, isolates
      {0x3000, 0x3000},    // ideographic space
      {0xfeff, 0xfeff},    // zero-width no-break space
      {0xfff9, 0xfffb},    // interlinear annotation
      {0xe0000, 0xe007f},  // tags
  };
  for (const Range& range : Hidden) {
    if (point >= range.first && point <= range.last) return false;
  }
  return true;
}

// What the terminal takes up for `shown` (Shown's text: valid UTF-8), one
// column a character.
size_t Width(const std::string& shown) {
  size_t width = 0;
  for (char c : shown) width += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return width;
}

// A JSON string of text as it is shown: printable and valid UTF-8, so only
// quotes and backslashes need JSON's own escapes (and a control byte, which
// it never holds, would go as \u00XX all the same).
std::string JsonString(const std::string& shown) {
  std::string json = "\"";
  for (char c : shown) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      json += '\\';
      json += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
      json += escaped;
    } else {
      json += c;
    }
  }
  return json + "\"";
}

// Text that an object, a boot file or a client controls.
Cell Text(const std::string& bytes) {
  std::string shown = Shown(bytes);
  return Cell{shown, JsonString(shown)};
}

// objrun's own words, or text already shown.
Cell Words(const std::string& shown) { return Cell{shown, JsonString(shown)}; }

Cell Number(int64_t value) { return Cell{std::to_string(value), std::to_string(value)}; }

Cell YesNo(bool yes) { return Cell{yes ? "yes" : "no", yes ? "true" : "false"}; }

// A value from an object's page: "?" (null) when it is beyond its bound.
Cell Counted(const counters::Checked& checked) {
  return checked.sane ? Number(checked.value) : Cell{"?", "null"};
}

// A value that the object has not reported at all.
const Cell Unreported{"-", "null"};

Cell ReadyCell(const counters::Checked& ready) {
  return ready.sane ? YesNo(ready.value == 1) : Cell{"?", "null"};
}

// Words as one cell: space-separated ("-" for none), a JSON array.
Cell List(const std::vector<Cell>& items) {
  Cell list{"", "["};
  for (size_t i = 0; i < items.size(); ++i) {
    list.text += (i == 0 ? "" : " ") + items[i].text;
    list.json += (i == 0 ? "" : ",") + items[i].json;
  }
  if (items.empty()) list.text = "-";
  list.json += "]";
  return list;
}

Grid Objects(const Snapshot& snapshot) {
  Grid grid{"objects",
            {"id", "name", "services", "pid", "state", "sent", "received", "dropped", "backlog",
             "to_objrun", "from_objrun", "restarts"},
            {},
            ""};
  for (const ObjectRow& row : snapshot.objects) {
    std::vector<Cell> services;
    for (const std::string& prefix : row.services) services.push_back(Text(prefix));
    std::vector<Cell> cells = {Number(row.id), Text(row.name), List(services),
                               row.pid < 0 ? Unreported : Number(row.pid), Text(row.state)};
    for (const counters::Checked* count :
         {&row.counts.sent, &row.counts.received, &row.counts.dropped, &row.counts.backlog,
          &row.counts.systemSent, &row.counts.systemReceived}) {
      cells.push_back(row.counted ? Counted(*count) : Unreported);
    }
    cells.push_back(Number(row.restarts));
    grid.rows.push_back(cells);
  }
  grid.more = snapshot.moreDead;
  return grid;
}

Grid Connections(const Snapshot& snapshot) {
  Grid grid{"connections",
            {"subject", "observer", "ready", "queued", "sent", "skipped", "dropped"},
            {},
            ""};
  for (const ConnectionRow& row : snapshot.connections) {
    const counters::ConnectionView& c = row.counts;
    std::vector<Cell> cells = {Text(row.subject), Text(row.observer)};
    if (!c.used) {
      cells.insert(cells.end(), 5, Unreported);
    } else {
      cells.push_back(ReadyCell(c.ready));
      for (const counters::Checked* count : {&c.queued, &c.sent, &c.skipped, &c.dropped}) {
        cells.push_back(Counted(*count));
      }
    }
    grid.rows.push_back(cells);
  }
  return grid;
}

// An object of the run that objrun keeps no row of any more (a dead one):
// by its id, "#17", since its name went with its row.
Cell Forgotten(OID oid) {
  const std::string text = "#" + std::to_string(oid);
  return Cell{text, JsonString(text)};
}

// The objects of the run by name: the rows objrun keeps (the dead ones'
// too), and an id up to the last one handed out as one it keeps no row of.
class Names {
 public:
  explicit Names(const Snapshot& snapshot) : lastId_(snapshot.lastId) {
    for (const ObjectRow& object : snapshot.objects) names_[object.id] = Shown(object.name);
  }
  // The object's name ("#17" for one without a row; "?", null, for an id
  // that names no object of the run).
  Cell Name(OID oid) const {
    auto found = names_.find(oid);
    if (found != names_.end()) return Words(found->second);
    return oid != 0 && oid <= lastId_ ? Forgotten(oid) : Cell{"?", "null"};
  }
  // Its name beside its id, "shmmgr#1" ("#17" without a row); in JSON the
  // id, its name in a column of its own.
  Cell Beside(OID oid) const {
    auto found = names_.find(oid);
    const std::string text =
        (found != names_.end() ? found->second : "") + "#" + std::to_string(oid);
    return Cell{text, std::to_string(oid)};
  }

 private:
  std::map<OID, std::string> names_;
  OID lastId_;
};

// The creator and the holders by name beside their ids; the JSON keeps
// the ids where they were, and gives the names as creator_name and
// holder_names.
Grid Regions(const Snapshot& snapshot) {
  const Names names(snapshot);
  Grid grid{"regions",
            {"id", "size", "creator", "creator_name", "allowed", "holders", "holder_names", "what"},
            {},
            ""};
  grid.jsonOnly = {false, false, false, true, false, false, true, false};
  for (const RegionRow& row : snapshot.regions) {
    std::vector<Cell> holders;
    std::vector<Cell> holderNames;
    for (OID holder : row.holders) {
      holders.push_back(names.Beside(holder));
      holderNames.push_back(names.Name(holder));
    }
    const bool byObjrun = row.creator == 0;
    grid.rows.push_back({row.id == 0 ? Unreported : Number(row.id), Number(row.size),
                         byObjrun ? Cell{"objrun", "0"} : names.Beside(row.creator),
                         byObjrun ? Words("objrun") : names.Name(row.creator), YesNo(row.allowed),
                         List(holders), List(holderNames),
                         row.what.empty() ? Unreported : Words(row.what)});
  }
  return grid;
}

// The notifications lost, from the object whose subject lost them to the
// observer's address ("3:9", its object id and selector), with that
// object's name when it is one of the run.
Grid Lost(const Snapshot& snapshot) {
  const Names names(snapshot);
  Grid grid{"lost", {"from", "from_name", "observer", "observer_name", "lost"}, {}, ""};
  grid.jsonOnly = {false, true, false, false, false};
  for (const LostRow& row : snapshot.lost) {
    const EntryAddress& at = row.observer;
    const Cell observer = row.other
                              ? Cell{"other", "null"}
                              : Cell{std::to_string(at.oid) + ":" + std::to_string(at.selector),
                                     "{\"oid\":" + std::to_string(at.oid) +
                                         ",\"selector\":" + std::to_string(at.selector) + "}"};
    grid.rows.push_back({names.Beside(row.object), names.Name(row.object), observer,
                         row.other ? Unreported : names.Name(at.oid), Counted(row.lost)});
  }
  return grid;
}

const char* const TableNames[] = {"objects", "connections", "regions", "lost"};
constexpr int BuiltInTables = 4;
// The JSON key beside the objects table of the dead objects without a row.
const char* const MoreDeadKey = "more_dead_objects";

// A table an object published, as the view shows it.
struct Publication {
  const PublishedRow* row;
  std::string title;  // shown
  std::string name;   // its publisher's, shown; "?" for an object not of the run
};

// Each object has one table page, so one table: a title that two tables
// have is two objects' titles, and an object's id names its table.
std::vector<Publication> Publications(const Snapshot& snapshot) {
  std::vector<Publication> publications;
  for (const PublishedRow& row : snapshot.published) {
    if (!row.table.published || row.table.columns.empty()) continue;
    Publication publication{&row, Shown(row.table.title), "?"};
    for (const ObjectRow& object : snapshot.objects) {
      if (object.id == row.publisher) publication.name = Shown(object.name);
    }
    publications.push_back(publication);
  }
  return publications;
}

// How a request names `publication`: its title, or "ID/TITLE".
std::string Selector(const Publication& publication) {
  return std::to_string(publication.row->publisher) + "/" + publication.title;
}

// A cell of a published table: a number, an object by its name, a memory
// id; 0 is none for an object or memory. A list shows what is not none.
Cell PublishedCell(const tables::ReadColumn& column, const std::vector<counters::Checked>& values,
                   const std::map<OID, std::string>& names, OID lastId) {
  std::vector<Cell> items;
  for (const counters::Checked& value : values) {
    if (!value.sane) return Cell{"?", "null"};
    if (column.kind != tables::KindNumber && value.value == 0) continue;
    if (column.kind == tables::KindObject) {
      auto found = names.find(value.value);
      items.push_back(found != names.end()    ? Text(found->second)
                      : value.value <= lastId ? Forgotten(value.value)
                                              : Cell{"?", "null"});
    } else {
      items.push_back(Number(value.value));
    }
  }
  if (values.size() > 1) return List(items);
  return items.empty() ? Unreported : items[0];
}

Grid Published(const Publication& publication, const Snapshot& snapshot) {
  std::map<OID, std::string> names;
  for (const ObjectRow& object : snapshot.objects) names[object.id] = object.name;
  const tables::ReadTable& table = publication.row->table;
  Grid grid{publication.title, {}, {}, ""};
  // A title cannot pass for these words: the view shows no space of one.
  grid.heading = (publication.title.empty() ? "(no title)" : publication.title) +
                 ", published by " + ObjectText(publication.row->publisher, publication.name);
  grid.publication = &publication;
  for (const tables::ReadColumn& column : table.columns)
    grid.columns.push_back(Shown(column.label));
  for (const auto& row : table.rows) {
    std::vector<Cell> cells;
    // Nothing but the first column: every other cell believed and 0 (no
    // number, no object, no memory).
    bool empty = row.size() > 1;
    for (size_t c = 0; c < row.size(); ++c) {
      cells.push_back(PublishedCell(table.columns[c], row[c], names, snapshot.lastId));
      for (const counters::Checked& value : row[c]) {
        if (c > 0 && (!value.sane || value.value != 0)) empty = false;
      }
    }
    grid.rows.push_back(cells);
    grid.empty.push_back(empty);
  }
  return grid;
}

// The tables a request for a published one names: the one of its title
// (and publisher), or none and the error line that says why.
std::vector<const Publication*> Select(const std::vector<Publication>& publications,
                                       const Snapshot& snapshot, const Request& request,
                                       std::string* error) {
  std::vector<const Publication*> selected;
  for (const Publication& publication : publications) {
    if (publication.title != request.published) continue;
    if (request.publisher == 0 || publication.row->publisher == request.publisher) {
      selected.push_back(&publication);
    }
  }
  // An id names one table: an object has one page (a snapshot made up
  // otherwise gets its first).
  if (selected.size() == 1 || (request.publisher != 0 && !selected.empty())) {
    return {selected[0]};
  }
  // The word as the client sent it may hold anything.
  const std::string asked = Shown(request.published);
  if (request.publisher != 0) {
    const ObjectRow* object = nullptr;
    for (const ObjectRow& row : snapshot.objects) {
      if (row.id == request.publisher) object = &row;
    }
    if (object == nullptr) {
      *error = "there is no object " + std::to_string(request.publisher) + " in the run";
      return {};
    }
    *error = ObjectText(object->id, Shown(object->name)) + " published no table named " + asked;
    for (const Publication& publication : publications) {
      if (publication.row->publisher == object->id) {
        *error += "; its table is " + Selector(publication);
      }
    }
    return {};
  }
  if (selected.empty()) {
    *error = "no object published a table named " + asked;
    return {};
  }
  // The title matched each of theirs: it holds nothing but what is shown.
  *error = std::to_string(selected.size()) + " objects published a table named " +
           request.published + ":";
  for (size_t i = 0; i < selected.size(); ++i) {
    *error += std::string(i == 0 ? " " : ", ") +
              ObjectText(selected[i]->row->publisher, selected[i]->name);
  }
  *error += "; ask for one as ID/" + request.published + ", as " + Selector(*selected[0]);
  return {};
}

void AppendText(const Grid& grid, std::string* out) {
  // The columns and rows the text shows.
  std::vector<size_t> shown;
  for (size_t i = 0; i < grid.columns.size(); ++i) {
    if (i >= grid.jsonOnly.size() || !grid.jsonOnly[i]) shown.push_back(i);
  }
  std::vector<const std::vector<Cell>*> rows;
  for (size_t r = 0; r < grid.rows.size(); ++r) {
    if (!grid.leaveOutEmpty || r >= grid.empty.size() || !grid.empty[r]) {
      rows.push_back(&grid.rows[r]);
    }
  }
  std::vector<size_t> widths;
  for (size_t i : shown) widths.push_back(Width(grid.columns[i]));
  for (const auto* row : rows) {
    for (size_t w = 0; w < shown.size(); ++w) {
      widths[w] = std::max(widths[w], Width((*row)[shown[w]].text));
    }
  }
  auto line = [&](const std::vector<std::string>& words) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
      text += words[i];
      if (i + 1 < words.size()) text += std::string(widths[i] - Width(words[i]) + 2, ' ');
    }
    *out += text + "\n";
  };
  std::vector<std::string> header;
  for (size_t i : shown) header.push_back(grid.columns[i]);
  line(header);
  for (const auto* row : rows) {
    std::vector<std::string> words;
    for (size_t i : shown) words.push_back((*row)[i].text);
    line(words);
  }
  if (grid.more > 0) *out += "and " + std::to_string(grid.more) + " more dead objects\n";
  const size_t leftOut = grid.rows.size() - rows.size();
  if (leftOut > 0) {
    // The first column's label is what names a row: the manager's key.
    *out += "and " + std::to_string(leftOut) + (leftOut == 1 ? " row" : " rows") +
            " with nothing but " + (leftOut == 1 ? "its " : "their ") + grid.columns[0] +
            " (--all shows them)\n";
  }
}

// The rows of `grid` as a JSON array of objects, the columns as keys.
std::string JsonRows(const Grid& grid) {
  std::string out = "[";
  for (size_t r = 0; r < grid.rows.size(); ++r) {
    out += r == 0 ? "{" : ",{";
    for (size_t i = 0; i < grid.columns.size(); ++i) {
      out += (i == 0 ? "" : ",") + JsonString(grid.columns[i]) + ":" + grid.rows[r][i].json;
    }
    out += "}";
  }
  return out + "]";
}

// A published table in JSON: its title, its publisher and its rows.
std::string JsonPublished(const Grid& grid) {
  const Publication& publication = *grid.publication;
  return "{\"title\":" + JsonString(publication.title) +
         ",\"publisher\":{\"id\":" + std::to_string(publication.row->publisher) +
         ",\"name\":" + JsonString(publication.name) + "},\"rows\":" + JsonRows(grid) + "}";
}

// A title as a request may carry it: one word, no control byte.
bool RequestWord(const std::string& word) {
  for (char c : word) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// An object id as a request writes it: decimal, no leading zero, not 0.
bool ObjectId(const std::string& digits, OID* id) {
  if (digits.empty() || digits.size() > 10 || digits[0] == '0') return false;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  *id = static_cast<OID>(value);
  return true;
}

}  // namespace

std::string Shown(const std::string& bytes) {
  std::string shown;
  for (size_t at = 0; at < bytes.size();) {
    auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte > 0x20 && byte < 0x7f && byte != '\\') {
      shown += bytes[at++];
      continue;
    }
    uint32_t point = 0;
    size_t length = byte >= 0x80 ? Utf8At(bytes, at, &point) : 0;
    if (length > 0 && ShownAsIs(point)) {
      shown.append(bytes, at, length);
      at += length;
      continue;
    }
    // A whole character that is not shown as it is, or the one byte that
    // is none.
    for (size_t end = at + std::max<size_t>(length, 1); at < end; ++at) {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02x", static_cast<unsigned char>(bytes[at]));
      shown += hex;
    }
  }
  return shown;
}

bool TableNamed(const std::string& name, Request* request) {
  for (int i = 0; i < BuiltInTables; ++i) {
    if (name == TableNames[i]) {
      *request = Request{static_cast<Table>(i + 1), "", 0, request->json, request->all};
      return true;
    }
  }
  if (name.empty() || name == "json" || name == "all" || name == MoreDeadKey ||
      !RequestWord(name)) {
    return false;
  }
  OID publisher = 0;
  const size_t slash = name.find('/');
  if (slash != std::string::npos && !ObjectId(name.substr(0, slash), &publisher)) return false;
  request->table = Table::Published;
  request->publisher = publisher;
  request->published = slash == std::string::npos ? name : name.substr(slash + 1);
  return true;
}

std::string RequestLine(const Request& request) {
  std::string line;
  if (request.table == Table::Published) {
    if (request.publisher != 0) line = std::to_string(request.publisher) + "/";
    line += request.published;
  } else if (request.table != Table::All) {
    line = TableNames[static_cast<int>(request.table) - 1];
  }
  if (request.all) line += line.empty() ? "all" : " all";
  if (request.json) line += line.empty() ? "json" : " json";
  return line + "\n";
}

bool ParseRequest(const std::string& line, Request* request) {
  std::istringstream words(line);
  std::string word;
  *request = Request{};
  bool named = false;
  while (words >> word) {
    if (word == "json" && !request->json) {
      request->json = true;
    } else if (word == "all" && !request->all && !request->json) {
      request->all = true;
    } else if (!named && !request->all && !request->json && TableNamed(word, request)) {
      named = true;
    } else {
      return false;
    }
  }
  return true;
}

void LabelRegions(Snapshot* snapshot) {
  std::map<MemoryRegionID, std::vector<std::string>> labels;
  for (const Publication& publication : Publications(*snapshot)) {
    const tables::ReadTable& table = publication.row->table;
    for (const auto& row : table.rows) {
      // The row is named by its first column, as the table shows it; the
      // table by its publisher too, so that no other can label a region
      // as the manager's.
      std::string rowName = Shown(table.columns[0].label) + " ";
      rowName += row[0].size() == 1 && row[0][0].sane ? std::to_string(row[0][0].value) : "?";
      for (size_t c = 0; c < row.size(); ++c) {
        if (table.columns[c].kind != tables::KindMemory) continue;
        for (const counters::Checked& memory : row[c]) {
          if (!memory.sane || memory.value == 0) continue;
          // Requests held in one region name it once for each: said once.
          std::vector<std::string>& said = labels[memory.value];
          std::string label =
              Selector(publication) + " " + rowName + ": " + Shown(table.columns[c].label);
          if (std::find(said.begin(), said.end(), label) == said.end()) said.push_back(label);
        }
      }
    }
  }
  for (RegionRow& region : snapshot->regions) {
    if (region.id == 0) continue;
    auto found = labels.find(region.id);
    if (found == labels.end()) continue;
    region.what.clear();
    for (const std::string& label : found->second) {
      region.what += (region.what.empty() ? "" : "; ") + label;
    }
  }
}

std::string Render(const Snapshot& snapshot, const Request& request) {
  const Table table = request.table;
  std::vector<Grid> grids;
  if (table == Table::All || table == Table::Objects) grids.push_back(Objects(snapshot));
  if (table == Table::All || table == Table::Connections) grids.push_back(Connections(snapshot));
  if (table == Table::All || table == Table::Regions) grids.push_back(Regions(snapshot));
  if (table == Table::All || table == Table::Lost) grids.push_back(Lost(snapshot));
  const std::vector<Publication> publications = Publications(snapshot);
  if (table == Table::All) {
    for (const Publication& publication : publications) {
      grids.push_back(Published(publication, snapshot));
    }
  } else if (table == Table::Published) {
    std::string error;
    std::vector<const Publication*> selected = Select(publications, snapshot, request, &error);
    if (selected.empty()) return "error: " + error + "\n";
    grids.push_back(Published(*selected[0], snapshot));
  }
  for (Grid& grid : grids) grid.leaveOutEmpty = !request.all;
  std::string out;
  if (request.json) {
    std::string published;
    for (const Grid& grid : grids) {
      if (grid.publication == nullptr) {
        out += (out.empty() ? "{" : ",") + JsonString(grid.name) + ":" + JsonRows(grid);
        if (grid.more > 0) out += "," + JsonString(MoreDeadKey) + ":" + std::to_string(grid.more);
      } else {
        published += (published.empty() ? "" : ",") + JsonPublished(grid);
      }
    }
    if (table == Table::All || table == Table::Published) {
      out += (out.empty() ? "{" : ",") + std::string("\"published\":[") + published + "]";
    }
    return out + "}\n";
  }
  for (size_t i = 0; i < grids.size(); ++i) {
    const bool published = grids[i].publication != nullptr;
    if (table == Table::All || published) {
      out +=
          std::string(i == 0 ? "" : "\n") + (published ? grids[i].heading : grids[i].name) + "\n";
    }
    AppendText(grids[i], &out);
  }
  return out;
}

}  // namespace status
