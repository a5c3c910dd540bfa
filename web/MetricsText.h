#pragma once

#include <string>

#include "web/DashboardSnapshot.h"

namespace qelvar::web {

// The content type of RenderMetrics' text.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The snapshot as Prometheus' text exposition format: every metric named qelvar_..., with its
// HELP and TYPE, units in the name, counters ending in _total and the scan times as a histogram
// with cumulative buckets. The counters of each known cause, kind and result are always there
// (0 until the first), so that a rate over them is defined from the service's start. A missing
// snapshot gives the metrics that say so (qelvar_snapshot_available 0) and nothing else.
std::string RenderMetrics(const TDashboardSnapshot* pSnapshot);

}  // namespace qelvar::web
