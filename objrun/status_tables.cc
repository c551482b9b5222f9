#include "objrun/status_tables.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace status {
namespace {

// One value, as the text table and the JSON document show it.
struct Cell {
  std::string text;
  std::string json;
};

// A table built once and rendered either way.
struct Grid {
  const char* name;
  std::vector<const char*> columns;
  std::vector<std::vector<Cell>> rows;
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

Grid Objects(const Snapshot& snapshot) {
  Grid grid{
      "objects", {"id", "name", "pid", "state", "sent", "received", "dropped", "backlog"}, {}};
  for (const ObjectRow& row : snapshot.objects) {
    std::vector<Cell> cells = {Number(row.id), Text(row.name),
                               row.pid < 0 ? Unreported : Number(row.pid), Text(row.state)};
    for (const counters::Checked* count :
         {&row.counts.sent, &row.counts.received, &row.counts.dropped, &row.counts.backlog}) {
      cells.push_back(row.counted ? Counted(*count) : Unreported);
    }
    grid.rows.push_back(cells);
  }
  return grid;
}

Grid Connections(const Snapshot& snapshot) {
  Grid grid{
      "connections", {"subject", "observer", "ready", "queued", "sent", "skipped", "dropped"}, {}};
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
  Grid grid{"regions", {"id", "size", "creator", "allowed", "holders"}, {}};
  for (const RegionRow& row : snapshot.regions) {
    Cell holders{"", "["};
    for (size_t i = 0; i < row.holders.size(); ++i) {
      holders.text += (i == 0 ? "" : " ") + std::to_string(row.holders[i]);
      holders.json += (i == 0 ? "" : ",") + std::to_string(row.holders[i]);
    }
    if (row.holders.empty()) holders.text = "-";
    holders.json += "]";
    grid.rows.push_back(
        {Number(row.id), Number(row.size), Number(row.creator), YesNo(row.allowed), holders});
  }
  return grid;
}

void AppendText(const Grid& grid, std::string* out) {
  std::vector<size_t> widths;
  for (const char* column : grid.columns) widths.push_back(std::string(column).size());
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
  line(std::vector<std::string>(grid.columns.begin(), grid.columns.end()));
  for (const auto& row : grid.rows) {
    std::vector<std::string> words;
    for (const Cell& cell : row) words.push_back(cell.text);
    line(words);
  }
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
}

const char* const TableNames[] = {"objects", "connections", "regions"};

}  // namespace

bool TableNamed(const std::string& name, Table* table) {
  for (int i = 0; i < 3; ++i) {
    if (name == TableNames[i]) {
      *table = static_cast<Table>(i + 1);
      return true;
    }
  }
  return false;
}

std::string RequestLine(Table table, bool json) {
  std::string line = table == Table::All ? "" : TableNames[static_cast<int>(table) - 1];
  if (json) line += line.empty() ? "json" : " json";
  return line + "\n";
}

bool ParseRequest(const std::string& line, Table* table, bool* json) {
  std::istringstream words(line);
  std::string word;
  *table = Table::All;
  *json = false;
  bool named = false;
  while (words >> word) {
    if (word == "json" && !*json) {
      *json = true;
    } else if (!named && !*json && TableNamed(word, table)) {
      named = true;
    } else {
      return false;
    }
  }
  return true;
}

std::string Render(const Snapshot& snapshot, Table table, bool json) {
  std::vector<Grid> grids;
  if (table == Table::All || table == Table::Objects) grids.push_back(Objects(snapshot));
  if (table == Table::All || table == Table::Connections) grids.push_back(Connections(snapshot));
  if (table == Table::All || table == Table::Regions) grids.push_back(Regions(snapshot));
  std::string out;
  for (size_t i = 0; i < grids.size(); ++i) {
    if (json) {
      out += i == 0 ? "{" : ",";
      AppendJson(grids[i], &out);
      continue;
    }
    if (table == Table::All) out += std::string(i == 0 ? "" : "\n") + grids[i].name + "\n";
    AppendText(grids[i], &out);
  }
  if (json) out += "}\n";
  return out;
}

}  // namespace status
