// A published table page: what the writer lays out is read back as objrun
// reads it, and a page that lies is read within its bounds, with what is
// not believed marked so.
#include "platform/transport/table_page.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

namespace {

using tables::Column;
using tables::KindMemory;
using tables::KindNumber;
using tables::KindObject;

TEST(TablePage, WhatThePublisherWritesIsReadBack) {
  auto published = tables::Publisher::Publish(
      "things", {{"key", KindNumber, 1}, {"owner", KindObject, 1}, {"memory", KindMemory, 3}}, 2);
  ASSERT_NE(published, nullptr);
  published->Set(1, 0, 7);
  published->Set(1, 1, 4);
  published->Set(1, 2, 9, 2);
  published->Set(1, 2, 5, 3);  // beyond the column's width: ignored
  published->Set(2, 0, 5);     // beyond the rows: ignored
  tables::ReadTable table = published->Read();
  ASSERT_TRUE(table.published);
  EXPECT_EQ(table.title, "things");
  ASSERT_EQ(table.columns.size(), 3u);
  EXPECT_EQ(table.columns[2].label, "memory");
  EXPECT_EQ(table.columns[2].kind, KindMemory);
  EXPECT_EQ(table.columns[2].width, 3u);
  ASSERT_EQ(table.rows.size(), 2u);
  const auto& row = table.rows[1];
  EXPECT_EQ(row[0][0].value, 7u);
  EXPECT_EQ(row[1][0].value, 4u);
  ASSERT_EQ(row[2].size(), 3u);
  EXPECT_EQ(row[2][0].value, 0u);
  EXPECT_EQ(row[2][2].value, 9u);
  EXPECT_TRUE(row[2][2].sane);
  EXPECT_EQ(table.rows[0][0][0].value, 0u);
}

TEST(TablePage, ATableThatDoesNotFitIsRefused) {
  const std::vector<Column> one = {{"n", KindNumber, 1}};
  EXPECT_EQ(tables::Publisher::Publish("a title too long", one, 1), nullptr);
  EXPECT_EQ(tables::Publisher::Publish("t", {{"a label too long", KindNumber, 1}}, 1), nullptr);
  EXPECT_EQ(tables::Publisher::Publish("t", {{"n", KindNumber, 0}}, 1), nullptr);
  EXPECT_EQ(tables::Publisher::Publish("t", {{"n", KindNumber, tables::MaxWidth + 1}}, 1), nullptr);
  EXPECT_EQ(tables::Publisher::Publish("t", {{"n", static_cast<tables::CellKind>(9), 1}}, 1),
            nullptr);
  EXPECT_EQ(tables::Publisher::Publish("t", std::vector<Column>(tables::MaxColumns + 1, one[0]), 1),
            nullptr);
  EXPECT_EQ(tables::Publisher::Publish("t", one, tables::MaxCells + 1), nullptr);
  EXPECT_NE(tables::Publisher::Publish("t", one, tables::MaxCells), nullptr);
}

// objrun's own page, written as a lying object would.
class LyingPage : public ::testing::Test {
 protected:
  void SetUp() override {
    view = tables::TableView::Create();
    ASSERT_NE(view, nullptr);
    void* base =
        mmap(nullptr, tables::PageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, view->Fd(), 0);
    ASSERT_NE(base, MAP_FAILED);
    header = static_cast<tables::PageHeader*>(base);
    cells = reinterpret_cast<uint32_t*>(header + 1);
  }
  void TearDown() override {
    if (header != nullptr) munmap(header, tables::PageBytes);
  }
  std::unique_ptr<tables::TableView> view;
  tables::PageHeader* header = nullptr;
  uint32_t* cells = nullptr;
};

TEST_F(LyingPage, NothingBeyondItsBoundsIsReadOrBelieved) {
  EXPECT_FALSE(view->Table().published);  // laid out by nobody yet
  header->magic = tables::Magic;
  header->columns = 1000;
  header->rows = 0xffffffffu;
  std::memset(header->title, 'T', sizeof(header->title));  // no NUL
  for (uint32_t c = 0; c < tables::MaxColumns; ++c) {
    header->column[c].kind = KindNumber;
    header->column[c].width = 2;
  }
  header->column[1].kind = 77;         // not a kind
  header->column[2].width = 1u << 31;  // beyond MaxWidth
  header->column[3].width = 0;
  cells[0] = 11;
  cells[2] = 22;  // column 1, taken as one cell
  tables::ReadTable table = view->Table();
  ASSERT_TRUE(table.published);
  EXPECT_EQ(table.title, std::string(tables::MaxLabel + 1, 'T'));
  ASSERT_EQ(table.columns.size(), tables::MaxColumns);
  for (uint32_t c = 1; c <= 3; ++c) {
    EXPECT_EQ(table.columns[c].kind, 0u) << c;
    EXPECT_EQ(table.columns[c].width, 1u) << c;
  }
  // 13 columns of 2 cells, 3 of 1: the rows that fit the page whole.
  const size_t rowCells = 13 * 2 + 3;
  EXPECT_EQ(table.rows.size(), tables::MaxCells / rowCells);
  EXPECT_EQ(table.rows[0][0][0].value, 11u);
  EXPECT_TRUE(table.rows[0][0][0].sane);
  EXPECT_EQ(table.rows[0][1][0].value, 22u);
  EXPECT_FALSE(table.rows[0][1][0].sane);
  // A page too short for its header is nothing.
  EXPECT_FALSE(tables::Read(reinterpret_cast<const volatile uint32_t*>(header),
                            sizeof(tables::PageHeader) - 4)
                   .published);
}

}  // namespace
