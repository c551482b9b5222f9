/*
 * Puts the transport's table publisher behind a class whose header only forward-declares it:
 * Create translates the columns and publishes the page, and Set and Get then go straight through
 * to that page.
 */
#include "platform/runtime/published_table.h"

#include <utility>

#include "platform/transport/table_page.h"

// Create casts a column's kind by value, so both enums must keep the same numbers; a mismatch
// stops the build here.
static_assert(uint32_t{PublishedTable::Number} == uint32_t{tables::KindNumber},
              "the page's cell kinds");
static_assert(uint32_t{PublishedTable::Object} == uint32_t{tables::KindObject},
              "the page's cell kinds");
static_assert(uint32_t{PublishedTable::Memory} == uint32_t{tables::KindMemory},
              "the page's cell kinds");

std::unique_ptr<PublishedTable> PublishedTable::Create(const char* title,
                                                       const std::vector<Column>& columns,
                                                       uint32_t rows) {
  std::vector<tables::Column> laid;
  laid.reserve(columns.size());
  for (const Column& column : columns) {
    laid.push_back({column.label, static_cast<tables::CellKind>(column.kind), column.width});
  }
  std::unique_ptr<tables::Publisher> page = tables::Publisher::Publish(title, laid, rows);
  if (page == nullptr) return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<PublishedTable>(new PublishedTable(std::move(page)));
}

PublishedTable::PublishedTable(std::unique_ptr<tables::Publisher> page) : page_(std::move(page)) {}

// Defaulted here rather than in the header because unique_ptr needs the complete Publisher type to
// delete it.
PublishedTable::~PublishedTable() = default;

void PublishedTable::Set(uint32_t row, uint32_t column, uint32_t value, uint32_t index) {
  page_->Set(row, column, value, index);
}

uint32_t PublishedTable::Get(uint32_t row, uint32_t column, uint32_t index) const {
  return page_->Get(row, column, index);
}
