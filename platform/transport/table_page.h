// A table that an object publishes for objrun's live view, in a page of
// shared memory that objrun makes for it (like its counter page) and maps
// read-only.
//
// The page is generic: a title, labelled columns and rows of 32-bit cells.
// A column says what its cells are (a number, an object id, a memory id)
// and how many cells it spans (a list, 0 for an empty place), so objrun
// can show an object by name and tell what a region is without knowing
// what the table means. The object is the page's one writer (plain stores
// of aligned words); objrun shows what it reads and believes nothing of
// it: every count, kind and width is checked against its bound before it
// is used, and a cell beyond what the page can hold is never read.
#ifndef PLATFORM_TRANSPORT_TABLE_PAGE_H_
#define PLATFORM_TRANSPORT_TABLE_PAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/transport/counter_page.h"

namespace tables {

enum CellKind : uint32_t {
  KindNumber = 1,
  KindObject = 2,  // an object id; 0: none
  KindMemory = 3,  // a memory id of objrun's region table; 0: none
};

inline constexpr uint32_t Magic = 0x31425454;  // "TTB1": the columns are written
inline constexpr uint32_t MaxColumns = 16;
inline constexpr uint32_t MaxWidth = 8;   // cells of one column
inline constexpr uint32_t MaxLabel = 15;  // bytes of a title or label, NUL after
inline constexpr size_t PageBytes = 16384;

struct ColumnHeader {
  char label[MaxLabel + 1];
  uint32_t kind;
  uint32_t width;
};
static_assert(sizeof(ColumnHeader) == 24, "layout");
static_assert(offsetof(ColumnHeader, kind) == 16, "layout");

struct PageHeader {
  uint32_t magic;  // Magic once the writer has laid out title and columns
  uint32_t columns;
  uint32_t rows;
  uint32_t reserved;
  char title[MaxLabel + 1];
  ColumnHeader column[MaxColumns];
};
static_assert(sizeof(PageHeader) == 416, "layout");
static_assert(offsetof(PageHeader, title) == 16, "layout");
static_assert(offsetof(PageHeader, column) == 32, "layout");

// Cells the page holds after its header, over all rows.
inline constexpr size_t MaxCells = (PageBytes - sizeof(PageHeader)) / 4;

struct Column {
  const char* label;
  CellKind kind;
  uint32_t width;
};

// A table as objrun read it. `published` false: the page says nothing
// (yet). A label or title with bytes beyond printable ASCII is kept as
// read; the renderer makes it printable.
struct ReadColumn {
  std::string label;
  uint32_t kind = 0;  // one of CellKind, or 0: not believed (its cells show as unknown)
  uint32_t width = 0;
};

struct ReadTable {
  bool published = false;
  std::string title;
  std::vector<ReadColumn> columns;
  // rows[r][c]: the cells of column c; a cell is not sane when its column's
  // kind or width was not believed.
  std::vector<std::vector<std::vector<counters::Checked>>> rows;
};

// Reads a page of `bytes` at `words` (objrun's mapping, or a fuzzer's
// bytes). Never reads past `bytes`; at most MaxColumns columns, MaxWidth
// cells each and the rows that fit whole.
ReadTable Read(const volatile uint32_t* words, size_t bytes);

// ---- the object's side ------------------------------------------------

// Maps the page objrun handed over and closes its descriptor, so that an
// object that never publishes does not keep it (nor pass it to a child it
// starts). The link to objrun does this as it is made.
void MapOwnPage();

// A table this process publishes: the first one in the page objrun handed
// over (the descriptor in OBJRUN_TABLE), any other (or the first, without
// objrun: a test) in private memory, so that its writer works the same.
class Publisher {
 public:
  // Lays out the table; null when it does not fit the page (too many
  // columns or cells, a label too long, a width beyond MaxWidth).
  static std::unique_ptr<Publisher> Publish(const char* title, const std::vector<Column>& columns,
                                            uint32_t rows);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Cell `index` of column `column` of row `row`; out of range is ignored.
  void Set(uint32_t row, uint32_t column, uint32_t value, uint32_t index = 0);
  uint32_t Get(uint32_t row, uint32_t column, uint32_t index = 0) const;
  // The page as objrun sees it (for tests).
  ReadTable Read() const;

 private:
  Publisher(PageHeader* header, bool shared, const std::vector<Column>& columns, uint32_t rows);
  uint32_t* At(uint32_t row, uint32_t column, uint32_t index) const;

  PageHeader* header_;
  bool shared_;  // objrun's page: never unmapped, objrun reads it to the end
  uint32_t* cells_;
  std::vector<uint32_t> offsets_;  // of each column in a row
  std::vector<uint32_t> widths_;
  uint32_t rowCells_ = 0;
  uint32_t rows_;
};

// ---- objrun's side ----------------------------------------------------

// objrun's read-only mapping of one object's table page.
class TableView {
 public:
  // A new zeroed page; null when no memory.
  static std::unique_ptr<TableView> Create();
  ~TableView();
  TableView(const TableView&) = delete;
  TableView& operator=(const TableView&) = delete;

  int Fd() const { return memory_.Fd(); }
  void CloseFd() { memory_.CloseFd(); }
  ReadTable Table() const { return Read(memory_.Words(), PageBytes); }

 private:
  TableView() : memory_("table", PageBytes) {}
  os::SealedView memory_;
};

}  // namespace tables

#endif  // PLATFORM_TRANSPORT_TABLE_PAGE_H_
