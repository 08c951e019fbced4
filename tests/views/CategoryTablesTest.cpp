// The activity category tables: order, names, colours and the memory redirection.
#include <gtest/gtest.h>

#include "store/FLMSession.h"
#include "views/SelectionController.h"

using C = SelectionController;

TEST(CategoryTables, TimingRowsInOrderWithNamesAndColours) {
  EXPECT_EQ(C::timing_keys, (std::vector<std::string>{"as", "rend", "net", "gc", "other"}));
  struct Row {
    const char* key;
    const char* name;
    std::uint32_t color;
  } rows[] = {{"as", "ActionScript", 0x2288CC},
              {"rend", "Rendering", 0x66AA66},
              {"net", "Network", 0xCCCC66},
              {"gc", "Garbage Collection", 0xDD5522},
              {"other", "Other", 0xAA4488}};
  // Together with the five distinct keys looked up below, a size of 5 leaves no room for an extra
  // category.
  ASSERT_EQ(C::timing_info.size(), 5u);
  for (auto& r : rows) {
    EXPECT_EQ(C::timing_info.at(r.key).name, r.name);
    EXPECT_EQ(C::timing_info.at(r.key).color, r.color);
  }
}

TEST(CategoryTables, MemoryKeysAreTheStoredFiguresInTheirOrder) {
  // This has to stop the test on a mismatch, because the loop indexes both lists with the same k.
  ASSERT_EQ(C::mem_keys.size(), ingest::MEM_KEYS.size());
  for (std::size_t k = 0; k < C::mem_keys.size(); ++k) EXPECT_EQ(C::mem_keys[k], ingest::MEM_KEYS[k]);
  // The loop only compares the two lists with each other, so literal ends catch a change made to
  // both.
  EXPECT_EQ(C::mem_keys.front(), "total");
  EXPECT_EQ(C::mem_keys.back(), "bitmap.data");
}

TEST(CategoryTables, MemoryRowsAndRedirection) {
  struct Row {
    const char* key;
    const char* row;  // the row that shows the key's figures, "" for none
    const char* name;
    std::uint32_t color;
  } rows[] = {{"managed.used", "managed.used", "ActionScript Objects", 0x227788},
              {"bitmap", "bitmap", "Bitmap", 0x22AA99},
              {"telemetry.overhead", "telemetry.overhead", "Other", 0x667755},
              {"network", "telemetry.overhead", "Other", 0x667755},
              {"script", "script", "SWF Files", 0x119944},
              {"bytearray", "bytearray", "ByteArrays", 0x11BB66},
              {"total", "", "", 0},
              {"used", "", "", 0},
              {"managed", "", "", 0},
              {"bitmap.display", "", "", 0},
              {"bitmap.data", "", "", 0},
              {"something.else", "", "", 0}};
  for (auto& r : rows) {
    // For example, "network" yields "telemetry.overhead", so the name and colour checked below are
    // those of "Other".
    std::string row = C::mem_row(r.key);
    EXPECT_EQ(row, r.row) << r.key;
    // Keys without a row carry placeholder name and colour values, which must not be compared.
    if (row.empty()) continue;
    EXPECT_EQ(C::mem_info.at(row).name, r.name) << r.key;
    EXPECT_EQ(C::mem_info.at(row).color, r.color) << r.key;
  }
  // The loop reads mem_info under the resolved row, so network's own entry is checked only here.
  EXPECT_EQ(C::mem_info.at("network").redirect, "telemetry.overhead");
  // Five displayed rows plus the redirecting "network" entry make six, so keys such as "total"
  // have none.
  EXPECT_EQ(C::mem_info.size(), 6u);
}
