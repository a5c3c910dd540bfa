/*
 * Counts scan times into fixed buckets and keeps their count, sum and longest beside them. Minutes
 * and ranges are combined through the bulk Add. Quantile walks the cumulative counts to the bucket
 * where the wanted rank is reached.
 */
#include "statistics/ScanTimeHistogram.h"

#include <algorithm>
#include <cmath>

namespace qelvar::statistics {

std::size_t TScanTimeHistogram::BucketOf(TTenths pTime) {
  // lower_bound finds the first bound at or above the time, so bounds are inclusive. 3 tenths
  // lands in bucket 3, whose bound is 3. 3001 tenths passes all 19 bounds and lands in index 19,
  // the unbounded last bucket.
  const auto bound = std::lower_bound(kScanTimeBoundsInTenths.begin(), kScanTimeBoundsInTenths.end(), pTime.count());
  return static_cast<std::size_t>(bound - kScanTimeBoundsInTenths.begin());
}

std::optional<TTenths> TScanTimeHistogram::UpperBound(std::size_t pBucket) {
  if (pBucket >= kScanTimeBoundsInTenths.size()) return std::nullopt;
  return TTenths(kScanTimeBoundsInTenths[pBucket]);
}

void TScanTimeHistogram::Add(TTenths pTime) {
  ++fBuckets[BucketOf(pTime)];
  ++fCount;
  fSum += TTenthsTotal(pTime.count());
  fLongest = std::max(fLongest, pTime);
}

void TScanTimeHistogram::Add(const TBuckets& pBuckets, TTenthsTotal pSum, TTenths pLongest) {
  for (std::size_t i = 0; i < kScanTimeBuckets; ++i) {
    fBuckets[i] += pBuckets[i];
    // The count is derived from the bucket sums, so it always matches the buckets.
    fCount += pBuckets[i];
  }
  fSum += pSum;
  fLongest = std::max(fLongest, pLongest);
}

void TScanTimeHistogram::Merge(const TScanTimeHistogram& pOther) { Add(pOther.fBuckets, pOther.fSum, pOther.fLongest); }

std::optional<TTenths> TScanTimeHistogram::Quantile(double pShare) const {
  if (fCount == 0) return std::nullopt;
  // With 10 scans and pShare 0.95, ceil(9.5) gives rank 10. pShare 0 gives 0, which the next line
  // raises to 1.
  const double wanted = std::ceil(std::clamp(pShare, 0.0, 1.0) * static_cast<double>(fCount));
  const std::uint64_t rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kScanTimeBuckets; ++i) {
    seen += fBuckets[i];
    if (seen >= rank) {
      const std::optional<TTenths> bound = UpperBound(i);
      // Capping at the longest scan means a rank reached in the bucket bounded by 30 tenths, with
      // a longest scan of 22, gives 22. The unbounded last bucket gives the longest.
      return bound ? std::min(*bound, fLongest) : fLongest;
    }
  }
  return fLongest;
}

std::optional<double> TScanTimeHistogram::QuantileSeconds(double pShare) const {
  const std::optional<TTenths> tenths = Quantile(pShare);
  if (!tenths) return std::nullopt;
  return static_cast<double>(tenths->count()) / 10.0;
}

}  // namespace qelvar::statistics
