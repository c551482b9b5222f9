// The live view of a run: what objrun knows of its objects, the
// connections the service manager made, the shared memory regions and the
// notifications the objects' subjects lost, as four tables, and the tables
// the objects published (the manager's registry), in text (aligned columns) or as one JSON
// document. One copy serves both the control socket (objrun status) and --report.
//
// The counters come from the objects' pages (platform/transport/counter_page.h):
// they are shown as the objects reported them, and a value beyond its bound
// is shown as "?" (JSON null). objrun only prints them; so too the
// published tables, whose object ids are shown by name and whose memory
// ids label the regions (an id objrun does not know is only printed). The
// regions and lost tables show an object by its name beside its id
// ("shmmgr#1"); their JSON keeps the id and gives the name beside it.
//
// Every published table goes with the object that published it, its id and
// its name, in text and in JSON: a title names a table only while one
// object publishes it, and "ID/TITLE" names that object's table whatever
// the others publish, so that no object can pass its table off as
// another's. Text that an object, a boot file or a client controls is
// shown as Shown() makes it: printable characters only.
#ifndef OBJRUN_STATUS_TABLES_H_
#define OBJRUN_STATUS_TABLES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/types.h"
#include "platform/transport/counter_page.h"
#include "platform/transport/table_page.h"

namespace status {

struct ObjectRow {
  OID id = 0;
  std::string name;                   // the path's last part
  std::vector<std::string> services;  // the first parts of its services' names
  int64_t pid = -1;                   // -1: never started
  std::string state;
  bool counted = false;  // objrun has the object's page
  counters::ObjectView counts;
  uint32_t restarts = 0;  // of its boot line's object, before it was started
};

struct ConnectionRow {
  std::string subject;  // the connect line's service names
  std::string observer;
  counters::ConnectionView counts;  // nothing used: the subject has not reported it
};

struct RegionRow {
  MemoryRegionID id = 0;  // 0: a channel's rings, which objrun made
  uint32_t size = 0;
  OID creator = 0;
  bool allowed = false;
  std::vector<OID> holders;  // ascending
  // As far as objrun knows, as it is shown: objrun's own words, and what an
  // object gave only after Shown(). Empty: nothing.
  std::string what;
};

// Notifications that an object's subjects set for an observer they were
// not connected to, by the observer's address, as the object counted them
// in its page (counters::LostCounts): they went nowhere, since a subject
// queues nothing for an observer it does not have. The region manager's
// answer to a requester whose boot file lacks the connect line from
// SharedMemMgr.SendRegion.SMMSharedMemRegion.S is one.
struct LostRow {
  OID object = 0;               // whose subjects lost them
  bool other = false;           // the addresses beyond the page's entries, together
  EntryAddress observer{0, 0};  // the observer's address; nothing for `other`
  counters::Checked lost;       // notifications lost
};

// A table that an object published (platform/transport/table_page.h).
struct PublishedRow {
  OID publisher = 0;
  tables::ReadTable table;
};

struct Snapshot {
  std::vector<ObjectRow> objects;
  // Dead objects of the run that have no row (objrun keeps the rows of the
  // last few only), and the last id handed out: an id up to it that has no
  // row names one of them.
  uint64_t moreDead = 0;
  OID lastId = 0;
  std::vector<ConnectionRow> connections;
  std::vector<RegionRow> regions;
  // By object id (the dead ones' as they were at their death), each
  // object's in its page's order, its `other` last.
  std::vector<LostRow> lost;
  std::vector<PublishedRow> published;
};

enum class Table { All, Objects, Connections, Regions, Lost, Published };

// What a client of the control socket asks for: one table or all, text or
// JSON. A published table is asked for by its title as the view shows it
// (`published`), and by its publisher's id too when `publisher` is not 0.
// The text of a published table leaves out the rows with nothing in them
// but their first column (a key with no region, no held request and no
// answer, in the manager's registry) and says how many, unless `all`; the
// JSON document has every row.
struct Request {
  Table table = Table::All;
  std::string published;
  OID publisher = 0;
  bool json = false;
  bool all = false;
};

// The one line a client sends: "[TABLE] [all] [json]", TABLE one of
// objects, connections, regions, lost, the title of a published table or
// ID/TITLE (none: all).
std::string RequestLine(const Request& request);
// False for anything else.
bool ParseRequest(const std::string& line, Request* request);
// The table a word names: a built-in one, else "ID/TITLE" (ID a decimal
// object id, TITLE anything, empty too) or a title. False for "json" and
// "all", for an ID that is none, and for a word that holds a space or a
// control byte (no title is shown with one, and the request is one line of
// words).
bool TableNamed(const std::string& name, Request* request);

// Text as the live view shows it: printable characters only. A byte that
// is no printable character is shown as "\xhh" (two lower-case hex
// digits): a control (C0, DEL; C1 in UTF-8 or as a byte), a byte of
// anything that is not well-formed UTF-8, and each byte of a character
// that a terminal would show as a blank or as nothing, or that would turn
// the text around (the spaces, the space included, the zero widths, the
// direction marks and overrides, the line separators). A backslash is
// "\x5c", so that a "\x" in the view is always an escape. Printable UTF-8
// ("é", "→") is kept as it is.
std::string Shown(const std::string& bytes);

// Labels the rows of `snapshot.regions` with what the published tables
// say of their memory ids: "<ID>/<title> <first column> <value>: <column>".
void LabelRegions(Snapshot* snapshot);

// Text: a header line of column names and one line a row, columns
// separated by two spaces; all tables each under its name (a published one
// under "TITLE, published by object ID (NAME)", also when it is asked for
// alone), a blank line between them; a published table's rows with nothing
// but their first column are left out of the text unless `all`, and a line
// says how many. JSON: one object with one array per built-in table and
// "published", an array of {"title", "publisher": {"id",
// "name"}, "rows"}. A published table that nobody published, a title that
// two objects publish, asked for without an id, and an id that names no
// object or one that did not publish the title are an error line.
std::string Render(const Snapshot& snapshot, const Request& request);

}  // namespace status

#endif  // OBJRUN_STATUS_TABLES_H_
