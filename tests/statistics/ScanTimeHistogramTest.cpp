/*
 * Tests for TScanTimeHistogram, which sorts scan times in tenths of a second into kScanTimeBuckets
 * buckets and reports quantiles, count, sum and longest time; Of builds a histogram from a list of
 * tenths.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "statistics/ScanTimeHistogram.h"

namespace qelvar::statistics {
namespace {

TScanTimeHistogram Of(const std::vector<unsigned>& pTenths) {
  TScanTimeHistogram histogram;
  for (const unsigned tenths : pTenths) histogram.Add(TTenths(tenths));
  return histogram;
}

TEST(ScanTimeHistogram, BucketBoundsAreInclusive) {
  struct TCase {
    unsigned tenths;
    std::size_t bucket;
  };
  // Each bucket includes its upper bound, so 4 and 5 tenths share bucket 4 and 6 starts bucket 5.
  // Anything above 3000, however large, goes to bucket 19.
  for (const auto& [tenths, bucket] : std::vector<TCase>{
           {0, 0}, {1, 1}, {3, 3}, {4, 4}, {5, 4}, {6, 5}, {20, 8}, {21, 9}, {3000, 18}, {3001, 19}, {4000000000u, 19}}) {
    EXPECT_EQ(TScanTimeHistogram::BucketOf(TTenths(tenths)), bucket) << tenths;
  }
  EXPECT_EQ(TScanTimeHistogram::UpperBound(4), TTenths(5));
  // The last bucket has no upper bound.
  EXPECT_EQ(TScanTimeHistogram::UpperBound(kScanTimeBuckets - 1), std::nullopt);
}

TEST(ScanTimeHistogram, Quantiles) {
  struct TCase {
    std::vector<unsigned> tenths;
    double share;
    std::optional<unsigned> expected;
  };
  // With nineteen zeros the 95% share is reached at 0. With eighteen zeros it is reached at 31,
  // whose bucket also holds 33, and the bucket's bound is held down to the longest time, 33.
  const std::vector<TCase> cases = {
      {{}, 0.5, std::nullopt},
      {{4}, 0.5, 4u},                  // inside the bucket up to 0.5 s: never above the longest
      {{1, 1, 2, 9}, 0.5, 1u},         // exact below 2 s
      {{1, 1, 2, 9}, 0.75, 2u},
      {{1, 1, 2, 9}, 1.0, 9u},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 31}, 0.95, 0u},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 31, 33}, 0.95, 33u},
      {{11, 12, 13, 14, 200}, 0.5, 15u},  // coarse above 1 s: the bucket's bound
      {{5000, 9000}, 0.5, 9000u},         // beyond the last bound: the longest
  };
  for (const auto& test : cases) {
    const std::optional<TTenths> quantile = Of(test.tenths).Quantile(test.share);
    ASSERT_EQ(quantile.has_value(), test.expected.has_value());
    if (quantile) {
      EXPECT_EQ(quantile->count(), *test.expected) << test.share;
    }
  }
}

TEST(ScanTimeHistogram, MergedHistogramsEqualOneOfEverything) {
  TScanTimeHistogram merged = Of({0, 3, 70});
  merged.Merge(Of({2, 3, 9999}));
  EXPECT_EQ(merged, Of({0, 3, 70, 2, 3, 9999}));
  EXPECT_EQ(merged.Count(), 6u);
  // 0 + 3 + 70 + 2 + 3 + 9999 = 10077.
  EXPECT_EQ(merged.Sum().count(), 10077u);
  EXPECT_EQ(merged.Longest().count(), 9999u);
}

}  // namespace
}  // namespace qelvar::statistics
