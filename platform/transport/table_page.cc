/*
 * Lays out a table in a fixed-size page and reads such a page back. Publishing checks the whole
 * request first, then takes objrun's page or a private one, writes title and columns, and stores
 * the magic last; after that, cells are written and read in place through one bounds-checked
 * address calculation. The reading half works on raw words that another process may be changing,
 * so it loads each header field once into a local, checks it against its bound and copies what it
 * accepts into ordinary containers. Whether objrun's page was already mapped or given out is kept
 * in function-local statics, shared by the whole process.
 */
#include "platform/transport/table_page.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/os/environment.h"
#include "platform/os/launch.h"
#include "platform/os/sealed_memory.h"

namespace tables {
namespace {

// objrun's page, mapped at the first call (its descriptor closed then);
// null without objrun.
void* MappedObjrunPage() {
  // The lambda runs once, and its result, null included, is kept for every later call. It must not
  // run twice, because it closes the descriptor.
  static void* const page = [] {
    void* mapped = nullptr;
    unsigned long fd = 0;
    if (!environment::Number(launch::TableFd, environment::MaxDescriptor, &fd)) return mapped;
    struct stat st;
    // A file of another size is not mapped: touching a mapped page beyond the end of its file
    // raises SIGBUS.
    if (fstat(static_cast<int>(fd), &st) == 0 && st.st_size == static_cast<off_t>(PageBytes)) {
      void* base =
          mmap(nullptr, PageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(fd), 0);
      if (base != MAP_FAILED) mapped = base;
    }
    // The mapping stays valid without the descriptor. It is closed also when the size was wrong or
    // mmap failed.
    close(static_cast<int>(fd));
    // The number names a closed descriptor from now on (see counter_page.cc).
    unsetenv(launch::TableFd);
    return mapped;
  }();
  return page;
}

// objrun's page for the first table published; null after that.
void* TakeObjrunPage() {
  static bool taken = false;
  if (taken) return nullptr;
  // Set even if there turns out to be no page, so the answer for later tables is null either way.
  taken = true;
  return MappedObjrunPage();
}

// One whole-word load that the compiler may not repeat or split, since the writer can store to the
// word meanwhile. It gives no order between different words.
uint32_t Load(const volatile uint32_t* word) {
  return __atomic_load_n(const_cast<const uint32_t*>(word), __ATOMIC_RELAXED);
}

// A label of the page, up to its first NUL or MaxLabel + 1 bytes.
std::string LabelAt(const volatile uint32_t* words) {
  std::string label;
  for (size_t i = 0; i <= MaxLabel; ++i) {
    // Byte i is taken out of its word by shifting, lowest byte first: i = 5 reads word 1 and
    // shifts by 8.
    char c = static_cast<char>(Load(words + i / 4) >> (8 * (i % 4)) & 0xff);
    if (c == '\0') break;
    label += c;
  }
  return label;
}

// `to` must have room for MaxLabel + 1 bytes. Clearing it first supplies the NUL and leaves
// nothing old behind a shorter label. On false `to` is untouched.
bool CopyLabel(const char* from, char* to) {
  if (from == nullptr || std::strlen(from) > MaxLabel) return false;
  std::memset(to, 0, MaxLabel + 1);
  std::memcpy(to, from, std::strlen(from));
  return true;
}

}  // namespace

// Mapping does not mark the page as taken, so the first Publish after this still gets it.
void MapOwnPage() { MappedObjrunPage(); }

std::unique_ptr<Publisher> Publisher::Publish(const char* title, const std::vector<Column>& columns,
                                              uint32_t rows) {
  if (columns.empty() || columns.size() > MaxColumns) return nullptr;
  size_t rowCells = 0;
  for (const Column& column : columns) {
    if (column.width == 0 || column.width > MaxWidth ||
        (column.kind != KindNumber && column.kind != KindObject && column.kind != KindMemory) ||
        column.label == nullptr || std::strlen(column.label) > MaxLabel) {
      return nullptr;
    }
    rowCells += column.width;
  }
  // Multiplied as size_t, since a large row count would wrap in 32 bits. MaxCells is (16384 - 416)
  // / 4 = 3992, so rows of 10 cells fit 399 times.
  if (size_t{rows} * rowCells > MaxCells || title == nullptr || std::strlen(title) > MaxLabel) {
    return nullptr;
  }
  // Taken only after every check has passed: a refused table does not use up objrun's page.
  void* page = TakeObjrunPage();
  const bool shared = page != nullptr;
  if (!shared) page = std::calloc(1, PageBytes);
  if (page == nullptr) return nullptr;
  auto* header = static_cast<PageHeader*>(page);
  CopyLabel(title, header->title);
  for (size_t c = 0; c < columns.size(); ++c) {
    CopyLabel(columns[c].label, header->column[c].label);
    header->column[c].kind = columns[c].kind;
    header->column[c].width = columns[c].width;
  }
  header->columns = static_cast<uint32_t>(columns.size());
  header->rows = rows;
  // Last: objrun reads nothing of a page before it says it is laid out.
  __atomic_store_n(&header->magic, Magic, __ATOMIC_RELEASE);
  return std::unique_ptr<Publisher>(new Publisher(header, shared, columns, rows));
}

Publisher::Publisher(PageHeader* header, bool shared, const std::vector<Column>& columns,
                     uint32_t rows)
    : header_(header),
      shared_(shared),
      cells_(reinterpret_cast<uint32_t*>(header + 1)),
      rows_(rows) {
  // Turns widths into offsets within a row: widths 1, 3, 2 give offsets 0, 1, 4 and a rowCells_ of
  // 6.
  for (const Column& column : columns) {
    offsets_.push_back(rowCells_);
    widths_.push_back(column.width);
    rowCells_ += column.width;
  }
}

Publisher::~Publisher() {
  if (!shared_) std::free(header_);
}

uint32_t* Publisher::At(uint32_t row, uint32_t column, uint32_t index) const {
  if (row >= rows_ || column >= offsets_.size() || index >= widths_[column]) return nullptr;
  // With widths 1, 3, 2, row 2, column 1, index 1 is cell 2 * 6 + 1 + 1 = 14.
  return cells_ + size_t{row} * rowCells_ + offsets_[column] + index;
}

void Publisher::Set(uint32_t row, uint32_t column, uint32_t value, uint32_t index) {
  if (uint32_t* cell = At(row, column, index)) *cell = value;
}

uint32_t Publisher::Get(uint32_t row, uint32_t column, uint32_t index) const {
  const uint32_t* cell = At(row, column, index);
  // An out-of-range cell reads as 0, the same as a cell that holds 0.
  return cell == nullptr ? 0 : *cell;
}

ReadTable Publisher::Read() const {
  return tables::Read(reinterpret_cast<const volatile uint32_t*>(header_), PageBytes);
}

ReadTable Read(const volatile uint32_t* words, size_t bytes) {
  ReadTable table;
  // The size is tested first, so that no header word is loaded from a shorter buffer.
  if (bytes < sizeof(PageHeader) || Load(words + offsetof(PageHeader, magic) / 4) != Magic) {
    return table;
  }
  table.published = true;
  table.title = LabelAt(words + offsetof(PageHeader, title) / 4);
  const uint32_t columns = Load(words + offsetof(PageHeader, columns) / 4);
  const uint32_t rows = Load(words + offsetof(PageHeader, rows) / 4);
  // A column whose kind or width is not believed still takes one cell, so
  // that the columns after it keep their place as far as the page says.
  size_t rowCells = 0;
  for (uint32_t c = 0; c < columns && c < MaxColumns; ++c) {
    const volatile uint32_t* column =
        words + (offsetof(PageHeader, column) + c * sizeof(ColumnHeader)) / 4;
    ReadColumn read;
    read.label = LabelAt(column);
    uint32_t kind = Load(column + offsetof(ColumnHeader, kind) / 4);
    uint32_t width = Load(column + offsetof(ColumnHeader, width) / 4);
    bool believed = kind >= KindNumber && kind <= KindMemory && width >= 1 && width <= MaxWidth;
    read.kind = believed ? kind : 0;
    read.width = believed ? width : 1;
    rowCells += read.width;
    table.columns.push_back(read);
  }
  if (table.columns.empty()) return table;
  // Each column counts for at least one cell, so with a column present the divisor is not 0.
  // Rounding down drops a row that would fit only in part.
  const size_t fit = (bytes - sizeof(PageHeader)) / 4 / rowCells;
  const volatile uint32_t* cells = words + sizeof(PageHeader) / 4;
  for (size_t r = 0; r < rows && r < fit; ++r) {
    std::vector<std::vector<counters::Checked>> row;
    const volatile uint32_t* cell = cells + r * rowCells;
    for (const ReadColumn& column : table.columns) {
      std::vector<counters::Checked> values;
      for (uint32_t i = 0; i < column.width; ++i) {
        values.push_back(counters::Checked{Load(cell + i), column.kind != 0});
      }
      cell += column.width;
      row.push_back(values);
    }
    table.rows.push_back(row);
  }
  return table;
}

std::unique_ptr<TableView> TableView::Create() {
  std::unique_ptr<TableView> view(new TableView());
  return view->memory_.Valid() ? std::move(view) : nullptr;
}

TableView::~TableView() = default;

}  // namespace tables
