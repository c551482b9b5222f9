// The live view of a run: what objrun knows of its objects, the
// connections the service manager made and the shared memory regions, as
// three tables, in text (aligned columns) or as one JSON document. One copy
// serves both the control socket (objrun status) and --report.
//
// The counters come from the objects' pages (platform/transport/counter_page.h):
// they are shown as the objects reported them, and a value beyond its bound
// is shown as "?" (JSON null). objrun only prints them.
#ifndef OBJRUN_STATUS_TABLES_H_
#define OBJRUN_STATUS_TABLES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/transport/counter_page.h"
#include "platform/os/types.h"

namespace status {

struct ObjectRow {
  OID id = 0;
  std::string name;  // the path's last part
  int64_t pid = -1;  // -1: never started
  std::string state;
  bool counted = false;  // objrun has the object's page
  counters::ObjectView counts;
};

struct ConnectionRow {
  std::string subject;  // the connect line's service names
  std::string observer;
  counters::ConnectionView counts;  // nothing used: the subject has not reported it
};

struct RegionRow {
  MemoryRegionID id = 0;
  uint32_t size = 0;
  OID creator = 0;
  bool allowed = false;
  std::vector<OID> holders;  // ascending
};

struct Snapshot {
  std::vector<ObjectRow> objects;
  std::vector<ConnectionRow> connections;
  std::vector<RegionRow> regions;
};

enum class Table { All, Objects, Connections, Regions };

// The one line a client of the control socket sends: "[TABLE] [json]",
// TABLE one of objects, connections, regions (none: all three).
std::string RequestLine(Table table, bool json);
// False for anything else.
bool ParseRequest(const std::string& line, Table* table, bool* json);
// A table's name ("objects"), or false when `name` is none.
bool TableNamed(const std::string& name, Table* table);

// Text: a header line of column names and one line a row, columns
// separated by two spaces; all three tables each under its name, a blank
// line between them. JSON: one object with one array per table.
std::string Render(const Snapshot& snapshot, Table table, bool json);

}  // namespace status

#endif  // OBJRUN_STATUS_TABLES_H_
