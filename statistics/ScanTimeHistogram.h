#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ratio>

#include "statistics/DaemonLogParser.h"

namespace qelvar::statistics {

// A sum of scan times, to a tenth of a second.
using TTenthsTotal = std::chrono::duration<std::uint64_t, std::deci>;

// The fixed buckets of scan times. The daemon logs scan times to a tenth of a second, so the
// bounds below two seconds sit on tenths and a quantile there is exact; longer scans are rare
// and coarser. The last bucket has no upper bound. A Prometheus histogram takes these bounds
// as its "le" values (TScanTimeHistogram::UpperBound).
inline constexpr std::array<std::uint32_t, 19> kScanTimeBoundsInTenths = {
    0, 1, 2, 3, 5, 7, 10, 15, 20, 30, 50, 70, 100, 150, 200, 300, 600, 1200, 3000};
inline constexpr std::size_t kScanTimeBuckets = kScanTimeBoundsInTenths.size() + 1;

// Scan times counted into the fixed buckets, with their sum and the longest; histograms of
// minutes merge into those of any range. A plain value; not thread-safe.
class TScanTimeHistogram {
 public:
  using TBuckets = std::array<std::uint64_t, kScanTimeBuckets>;

  // The bucket a scan time falls into.
  static std::size_t BucketOf(TTenths pTime);
  // The inclusive upper bound of a bucket; nullopt for the last one (no bound).
  static std::optional<TTenths> UpperBound(std::size_t pBucket);

  void Add(TTenths pTime);
  // Adds the figures of a bucket array of another form (a minute's compact one).
  void Add(const TBuckets& pBuckets, TTenthsTotal pSum, TTenths pLongest);
  void Merge(const TScanTimeHistogram& pOther);

  std::uint64_t Count() const { return fCount; }
  TTenthsTotal Sum() const { return fSum; }
  // The longest scan time; 0 when there is none.
  TTenths Longest() const { return fLongest; }
  // Per bucket, not cumulative.
  const TBuckets& Buckets() const { return fBuckets; }
  // A scan time that at least pShare (0 < pShare <= 1) of the scans did not exceed: the upper
  // bound of the bucket where that share is reached, never more than the longest scan. Exact
  // where the buckets are tenths; an upper estimate beyond. nullopt without scans.
  std::optional<TTenths> Quantile(double pShare) const;
  // The same in seconds, as the page, the metrics and the status show it.
  std::optional<double> QuantileSeconds(double pShare) const;

  friend bool operator==(const TScanTimeHistogram&, const TScanTimeHistogram&) = default;

 private:
  TBuckets fBuckets{};
  std::uint64_t fCount = 0;
  TTenthsTotal fSum{0};
  TTenths fLongest{0};
};

}  // namespace qelvar::statistics
