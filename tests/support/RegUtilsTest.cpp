/*
 * Tests TRegUtils, which takes a single path whose last part names a value, or names a key when
 * the path ends with a backslash. Reads try the 64-bit registry view first and then the 32-bit
 * one. Each test builds a MemoryRegistry whose contents the TRegUtils calls then read and change.
 */
#include <gtest/gtest.h>

#include "common/MemoryRegistry.h"
#include "support/RegUtils.h"

namespace qelvar {
namespace {

using testing::MemoryRegistry;
using Root = platform::TRegistryRoot;
using View = platform::TRegistryView;
constexpr Root cMachine = Root::rrLocalMachine;

// An empty string in the 64-bit view counts as absent, so the 32-bit view's "from 32" is returned.
// A value missing from both views gives "".
TEST(RegUtils, SoftwarePathsAreReadInTheSixtyFourBitViewFirstThenInTheThirtyTwoBitView) {
  MemoryRegistry registry;
  registry.WriteString(cMachine, View::rv32, "SOFTWARE\\Maker", "Both", "32");
  registry.WriteString(cMachine, View::rv64, "SOFTWARE\\Maker", "Both", "64");
  registry.WriteString(cMachine, View::rv64, "SOFTWARE\\Maker", "Empty64", "");
  registry.WriteString(cMachine, View::rv32, "SOFTWARE\\Maker", "Empty64", "from 32");

  EXPECT_EQ(TRegUtils::GetKeyString("SOFTWARE\\Maker\\Both", cMachine), "64");
  EXPECT_EQ(TRegUtils::GetKeyString("SOFTWARE\\Maker\\Empty64", cMachine), "from 32");
  EXPECT_EQ(TRegUtils::GetKeyString("SOFTWARE\\Maker\\Missing", cMachine), "");
  // A path through Wow6432Node reaches the key written only in the 32-bit view.
  EXPECT_TRUE(TRegUtils::GetKeyExists("SOFTWARE\\Wow6432Node\\Maker\\", cMachine));
  EXPECT_FALSE(TRegUtils::GetKeyExists("SOFTWARE\\Nobody\\", cMachine));
}

// The value "Item" is in the 64-bit view and a sub key "Item" is in the 32-bit view. One DeleteKey
// call removes both, and the parent key survives.
TEST(RegUtils, DeleteKeyTakesTheValueOrElseTheSubKeyOfThatNameInBothViews) {
  MemoryRegistry registry;
  registry.WriteString(cMachine, View::rv64, "SOFTWARE\\Maker", "Item", "value");
  registry.WriteString(cMachine, View::rv32, "SOFTWARE\\Maker\\Item", "Inner", "sub key");
  TRegUtils::DeleteKey("SOFTWARE\\Maker\\Item", cMachine);
  EXPECT_FALSE(registry.ReadString(cMachine, View::rv64, "SOFTWARE\\Maker", "Item"));
  EXPECT_FALSE(registry.KeyExists(cMachine, View::rv32, "SOFTWARE\\Maker\\Item"));
  EXPECT_TRUE(registry.KeyExists(cMachine, View::rv32, "SOFTWARE\\Maker"));
}

// Only the key with neither values nor sub keys is removed; a parent of a sub key and a key
// holding a value both stay.
TEST(RegUtils, DeleteHiveIfEmptyKeepsAKeyWithValuesOrSubKeys) {
  MemoryRegistry registry;
  registry.CreateKey(cMachine, View::rv64, "SOFTWARE\\Empty");
  registry.CreateKey(cMachine, View::rv64, "SOFTWARE\\Parent\\Child");
  registry.Put("SOFTWARE\\Valued", "V", "1");
  for (const char* key : {"SOFTWARE\\Empty\\", "SOFTWARE\\Parent\\", "SOFTWARE\\Valued\\"})
    TRegUtils::DeleteHiveIfEmpty(key, cMachine);
  EXPECT_FALSE(TRegUtils::GetKeyExists("SOFTWARE\\Empty\\", cMachine));
  EXPECT_TRUE(TRegUtils::GetKeyExists("SOFTWARE\\Parent\\", cMachine));
  EXPECT_TRUE(TRegUtils::GetKeyExists("SOFTWARE\\Valued\\", cMachine));
}

}  // namespace
}  // namespace qelvar
