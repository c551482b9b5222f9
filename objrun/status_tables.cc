#include "objrun/status_tables.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <utility>

namespace status {
namespace {

// One value, as the text table and the JSON document show it.
struct Cell {
  std::string text;
  std::string json;
};

// A table built once and rendered either way.
struct Grid {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
  std::string heading;  // its line above it among all tables; empty: `name`
  // Dead objects without a row (the objects table): a line below the rows,
  // and in JSON a count beside the table.
  uint64_t more = 0;
};

// Whatever an object's path or a service name holds, the terminal gets
// printable characters only.
std::string Printable(const std::string& text) {
  std::string shown = text;
  for (char& c : shown) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return shown;
}

// The length of the well-formed UTF-8 sequence at `at`, or 0 when the
// bytes there are none (a stray continuation byte, an overlong form, a
// surrogate, beyond U+10FFFF, or cut short).
size_t Utf8Length(const std::string& text, size_t at) {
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
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
  }
  return length;
}

// A JSON string of `text`. A path may hold any bytes: what is not UTF-8
// goes as \u00XX of the byte, so the document stays valid JSON.
std::string JsonString(const std::string& text) {
  std::string json = "\"";
  for (size_t at = 0; at < text.size();) {
    auto byte = static_cast<unsigned char>(text[at]);
    size_t length = byte >= 0x80 ? Utf8Length(text, at) : 1;
    if (length > 1) {
      json.append(text, at, length);
      at += length;
      continue;
    }
    if (byte == '"' || byte == '\\') {
      json += '\\';
      json += static_cast<char>(byte);
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
      json += escaped;
    } else {
      json += static_cast<char>(byte);
    }
    ++at;
  }
  return json + "\"";
}

Cell Text(const std::string& text) { return Cell{Printable(text), JsonString(text)}; }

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

Grid Regions(const Snapshot& snapshot) {
  Grid grid{"regions", {"id", "size", "creator", "allowed", "holders", "what"}, {}, ""};
  for (const RegionRow& row : snapshot.regions) {
    std::vector<Cell> holders;
    for (OID holder : row.holders) holders.push_back(Number(holder));
    grid.rows.push_back({row.id == 0 ? Unreported : Number(row.id), Number(row.size),
                         row.creator == 0 ? Cell{"objrun", "0"} : Number(row.creator),
                         YesNo(row.allowed), List(holders),
                         row.what.empty() ? Unreported : Text(row.what)});
  }
  return grid;
}

const char* const TableNames[] = {"objects", "connections", "regions"};
// The JSON key beside the objects table of the dead objects without a row.
const char* const MoreDeadKey = "more_dead_objects";

// A name a published table can be asked for by: not a built-in table's,
// nor "json", and one word of lower-case letters, digits and '_'.
bool PublishableName(const std::string& name) {
  if (name.empty() || name.size() > tables::MaxLabel || name == "json" || name == MoreDeadKey) {
    return false;
  }
  for (const char* builtin : TableNames) {
    if (name == builtin) return false;
  }
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The name of each published table that has columns: its title, unless
// that is no name to ask for or an earlier table has it; then "table_<id>"
// of its publisher.
std::vector<std::pair<const PublishedRow*, std::string>> PublishedNames(const Snapshot& snapshot) {
  std::vector<std::pair<const PublishedRow*, std::string>> named;
  std::vector<std::string> taken;
  for (const PublishedRow& row : snapshot.published) {
    if (!row.table.published || row.table.columns.empty()) continue;
    std::string name = row.table.title;
    if (!PublishableName(name) || std::find(taken.begin(), taken.end(), name) != taken.end()) {
      name = "table_" + std::to_string(row.publisher);
    }
    taken.push_back(name);
    named.emplace_back(&row, name);
  }
  return named;
}

// An object of the run that objrun keeps no row of any more (a dead one):
// by its id, "#17", since its name went with its row.
Cell Forgotten(OID oid) {
  const std::string text = "#" + std::to_string(oid);
  return Cell{text, JsonString(text)};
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

Grid Published(const PublishedRow& published, const std::string& name, const Snapshot& snapshot) {
  std::map<OID, std::string> names;
  std::string publisher = "object " + std::to_string(published.publisher);
  for (const ObjectRow& object : snapshot.objects) {
    names[object.id] = object.name;
    if (object.id == published.publisher) publisher = object.name;
  }
  Grid grid{name, {}, {}, name + " (published by " + Printable(publisher) + ")"};
  for (const tables::ReadColumn& column : published.table.columns) {
    grid.columns.push_back(Printable(column.label));
  }
  for (const auto& row : published.table.rows) {
    std::vector<Cell> cells;
    for (size_t c = 0; c < row.size(); ++c) {
      cells.push_back(PublishedCell(published.table.columns[c], row[c], names, snapshot.lastId));
    }
    grid.rows.push_back(cells);
  }
  return grid;
}

void AppendText(const Grid& grid, std::string* out) {
  std::vector<size_t> widths;
  for (const std::string& column : grid.columns) widths.push_back(column.size());
  for (const auto& row : grid.rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].text.size());
  }
  auto line = [&](const std::vector<std::string>& words) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
      text += words[i];
      if (i + 1 < words.size()) text += std::string(widths[i] - words[i].size() + 2, ' ');
    }
    *out += text + "\n";
  };
  line(grid.columns);
  for (const auto& row : grid.rows) {
    std::vector<std::string> words;
    for (const Cell& cell : row) words.push_back(cell.text);
    line(words);
  }
  if (grid.more > 0) *out += "and " + std::to_string(grid.more) + " more dead objects\n";
}

void AppendJson(const Grid& grid, std::string* out) {
  *out += JsonString(grid.name) + ":[";
  for (size_t r = 0; r < grid.rows.size(); ++r) {
    *out += r == 0 ? "{" : ",{";
    for (size_t i = 0; i < grid.columns.size(); ++i) {
      *out += (i == 0 ? "" : ",") + JsonString(grid.columns[i]) + ":" + grid.rows[r][i].json;
    }
    *out += "}";
  }
  *out += "]";
  if (grid.more > 0) *out += "," + JsonString(MoreDeadKey) + ":" + std::to_string(grid.more);
}

}  // namespace

bool TableNamed(const std::string& name, Request* request) {
  for (int i = 0; i < 3; ++i) {
    if (name == TableNames[i]) {
      request->table = static_cast<Table>(i + 1);
      request->published.clear();
      return true;
    }
  }
  if (!PublishableName(name)) return false;
  request->table = Table::Published;
  request->published = name;
  return true;
}

std::string RequestLine(const Request& request) {
  std::string line = request.table == Table::All ? ""
                     : request.table == Table::Published
                         ? request.published
                         : TableNames[static_cast<int>(request.table) - 1];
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
    } else if (!named && !request->json && TableNamed(word, request)) {
      named = true;
    } else {
      return false;
    }
  }
  return true;
}

void LabelRegions(Snapshot* snapshot) {
  std::map<MemoryRegionID, std::string> labels;
  for (const auto& named : PublishedNames(*snapshot)) {
    const tables::ReadTable& table = named.first->table;
    for (const auto& row : table.rows) {
      // The row is named by its first column, as the table shows it.
      std::string rowName = table.columns[0].label + " ";
      rowName += row[0].size() == 1 && row[0][0].sane ? std::to_string(row[0][0].value) : "?";
      for (size_t c = 0; c < row.size(); ++c) {
        if (table.columns[c].kind != tables::KindMemory) continue;
        for (const counters::Checked& memory : row[c]) {
          if (!memory.sane || memory.value == 0) continue;
          std::string& label = labels[memory.value];
          label += (label.empty() ? "" : "; ") + named.second + " " + rowName + ": " +
                   table.columns[c].label;
        }
      }
    }
  }
  for (RegionRow& region : snapshot->regions) {
    if (region.id == 0) continue;
    auto found = labels.find(region.id);
    if (found != labels.end()) region.what = found->second;
  }
}

std::string Render(const Snapshot& snapshot, const Request& request) {
  const Table table = request.table;
  std::vector<Grid> grids;
  if (table == Table::All || table == Table::Objects) grids.push_back(Objects(snapshot));
  if (table == Table::All || table == Table::Connections) grids.push_back(Connections(snapshot));
  if (table == Table::All || table == Table::Regions) grids.push_back(Regions(snapshot));
  for (const auto& named : PublishedNames(snapshot)) {
    if (table == Table::All || (table == Table::Published && named.second == request.published)) {
      grids.push_back(Published(*named.first, named.second, snapshot));
    }
  }
  if (table == Table::Published && grids.empty()) {
    return "error: no object published a table named " + request.published + "\n";
  }
  std::string out;
  for (size_t i = 0; i < grids.size(); ++i) {
    if (request.json) {
      out += i == 0 ? "{" : ",";
      AppendJson(grids[i], &out);
      continue;
    }
    if (table == Table::All) {
      out += std::string(i == 0 ? "" : "\n") +
             (grids[i].heading.empty() ? grids[i].name : grids[i].heading) + "\n";
    }
    AppendText(grids[i], &out);
  }
  if (request.json) out += "}\n";
  return out;
}

}  // namespace status
