// The pages 807qmk-report draws from the results store, as it draws one
// from a log: a unit's history (its deviation at each setpoint, run after
// run, against the tolerance band) and the fleet's figures (first-pass
// yield and Cpk per station and setpoint). Self-contained HTML with inline
// SVG and no scripts, under the report page's Content-Security-Policy,
// written through MarkupWriter so that nothing from the store becomes
// markup; the store is named as messages name it, never with a password.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/results_queries.h"

namespace mkq::report {

// Every run of unit `serial`, oldest first (unitHistory).
std::string unitHistoryPage(std::string_view store, std::string_view serial,
                            const std::vector<HistoryRun>& runs);

// The figures over the whole store, and those of each station alone.
struct StationStats {
  std::string station;
  Stats stats;
};
std::string fleetPage(std::string_view store, const Stats& fleet, const std::vector<StationStats>& stations);

// `807qmk-report --results STORE [--unit SERIAL] [-o PAGE]`: the page of
// the store (`unit` empty: the fleet's), to `pagePath` or, where that is
// empty, to standard output. The exit status: 0, or 2 when the store or
// the page cannot be used (said on standard error).
int writeStorePage(const std::string& results, const std::string& unit, const std::string& pagePath);

}  // namespace mkq::report
