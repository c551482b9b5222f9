// PublishedTable: a table an object shows in objrun's live view (`objrun
// status`), one row of 32-bit cells a thing it keeps, under labelled
// columns. The runtime lays it out in the page objrun handed the object
// (the transport's table page); objrun reads it, shows object ids by name
// and memory ids as regions, and believes nothing of it. Without objrun (a
// test) the table lies in private memory and works the same.
//
// What an object writes here is all it says: it reads nothing back from
// objrun, and a table that could not be laid out (Create answers null)
// costs the object nothing else.
//
// Single-threaded, like everything in an object: only its entries write.
#ifndef PLATFORM_RUNTIME_PUBLISHED_TABLE_H_
#define PLATFORM_RUNTIME_PUBLISHED_TABLE_H_

#include <cstdint>
#include <memory>
#include <vector>

namespace tables {
class Publisher;
}

class PublishedTable {
 public:
  // What a column's cells are, so that objrun can show them.
  enum Kind : uint32_t {
    Number = 1,
    Object = 2,  // an object id; 0: none
    Memory = 3,  // a memory id of objrun's region table; 0: none
  };
  struct Column {
    const char* label;  // at most 15 bytes
    Kind kind;
    uint32_t width;  // cells of the column in each row, 1 to 8
  };

  // Lays out the table; null when it does not fit the page (too many
  // columns or cells, a title or label too long, a width out of range).
  static std::unique_ptr<PublishedTable> Create(const char* title,
                                                const std::vector<Column>& columns, uint32_t rows);
  ~PublishedTable();
  PublishedTable(const PublishedTable&) = delete;
  PublishedTable& operator=(const PublishedTable&) = delete;

  // Cell `index` of column `column` of row `row`; out of range is ignored
  // (Get answers 0).
  void Set(uint32_t row, uint32_t column, uint32_t value, uint32_t index = 0);
  uint32_t Get(uint32_t row, uint32_t column, uint32_t index = 0) const;

 private:
  explicit PublishedTable(std::unique_ptr<tables::Publisher> page);
  std::unique_ptr<tables::Publisher> page_;
};

#endif  // PLATFORM_RUNTIME_PUBLISHED_TABLE_H_
