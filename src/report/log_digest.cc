/*
 * Folds a stream of log records into one digest per run, and the runs of units into benches. Each
 * record finds its run by id; a step is held back with its attempts until another step or the end
 * shows it is done, and only then reaches the summary, the setpoint figures and the rows. An end
 * closes the run: it is judged, compared in its bench, and then competes for one of the few
 * detailed sections. Runs and benches refer to each other by place in their vectors, and finish()
 * must follow the last record to close whatever is still open.
 */
#include "report/log_digest.h"

#include <cstdlib>

#include "common/verdict.h"
#include "report/page_text.h"

namespace mkq::report {
namespace {

// A retried step keeps this many of its attempts for its rows: the first
// ones and the last.
constexpr std::size_t kMostAttemptsKept = 16;

// Marginal counts as passed here, so a step that ends marginal after a retry is also counted in
// passedOnRetry.
bool passes(const std::string& verdict) {
  return verdict == verdictName(Verdict::pass) || verdict == verdictName(Verdict::marginal);
}

// An id from the log, fit for a message on a terminal.
std::string printableId(const std::string& id) {
  std::string shown;
  for (unsigned char c : id.substr(0, 80)) shown += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return shown;
}

// How much a run's own section is worth: the worse its outcome, the more.
std::size_t sectionRank(const RunDigest& run) {
  // A plan's run without a verdict has an empty one, which verdictRank places with error, so a run
  // cut short competes for a section like a failed one.
  if (run.plan) return verdictRank(shownVerdict(run));
  const std::size_t bad = verdictRank(verdictName(Verdict::error));
  if (!run.end || !run.end->ending) return bad;
  switch (*run.end->ending) {
    case RunEnding::normal:
    case RunEnding::interruption:
    case RunEnding::endOfInput:
      return 0;
    case RunEnding::failure:
    case RunEnding::startUpFailure:
    case RunEnding::signal:
      return bad;
  }
  return bad;
}

// The worst verdict among a run's steps, and how many steps have it.
std::pair<std::string, std::size_t> worstStepVerdict(const RunDigest& run) {
  // An empty name means no step has been counted. Of verdicts with equal rank the first in the
  // map's order stays, as the comparison is strict.
  std::pair<std::string, std::size_t> worst{"", 0};
  for (const auto& [verdict, count] : run.verdicts)
    if (count > 0 && (worst.first.empty() || verdictRank(verdict) > verdictRank(worst.first)))
      worst = {verdict, count};
  return worst;
}

}  // namespace

std::vector<std::size_t> placesWorthPrinting(std::size_t count,
                                             const std::function<bool(std::size_t)>& marked) {
  using Rule = KeptRows<int>;
  std::vector<std::size_t> places;
  std::size_t markedKept = 0;
  for (std::size_t place = 0; place < count; ++place) {
    // With 1500 rows the ends are places 0 to 99 and 1400 to 1499. Up to kWhole rows every place
    // is an end, and marked is not asked at all.
    const bool end = count <= Rule::kWhole || place < Rule::kEnds || place + Rule::kEnds >= count;
    bool keep = end;
    // A marked row within the ends uses up one of the kMostMarked too, though it would be kept
    // anyway; its place is still pushed only once.
    if (count > Rule::kWhole && marked(place) && markedKept < Rule::kMostMarked) {
      ++markedKept;
      keep = true;
    }
    if (keep) places.push_back(place);
  }
  return places;
}

std::string shownVerdict(const RunDigest& run) {
  if (!run.end || run.end->verdict.empty()) return "";
  if (run.contradictsVerdict) return "contradiction";
  return run.end->verdict;
}

std::size_t verdictRank(std::string_view verdict) {
  // The enumerator's own value is the rank, so the order of Verdict's enumerators decides which
  // verdict is worse.
  return static_cast<std::size_t>(verdictNamed(verdict).value_or(Verdict::error));
}

// The reference returned points into runs_ and holds only until another run is added, which may
// move the vector; whatever must last keeps the place instead.
RunDigest& LogDigest::runNamed(const std::string& id) {
  auto [at, added] = index_.try_emplace(id, runs_.size());
  if (added) {
    runs_.emplace_back();
    RunDigest& run = runs_.back();
    run.id = id;
    summary_.addRun();
    // While few runs go on at once each gathers its section; past that a
    // run is folded from its start: its counts and verdicts are all kept.
    if (openDetails_ < kMostOpenDetails) {
      run.detail = std::make_unique<RunDetail>();
      ++openDetails_;
    }
  }
  return runs_[at->second];
}

void LogDigest::add(const LogRecord& record) {
  RunDigest& run = runNamed(record.run);
  const std::size_t place = index_[record.run];
  // Only the first record that names a unit enters the run in its bench, so a run stands there
  // once however many records repeat the unit.
  if (record.unit && !run.unit) {
    run.unit = record.unit;
    auto [at, added] = benchIndex_.try_emplace(record.unit->bench, benches_.size());
    if (added) {
      benches_.emplace_back();
      benches_.back().id = record.unit->bench;
      // The new bench is already in the size: the eighth is still compared, the ninth is not.
      benches_.back().compared = benches_.size() <= kMostComparedBenches;
    }
    benches_[at->second].runs.push_back(place);
  }
  if (run.device.empty()) run.device = record.device;
  switch (record.kind) {
    case LogRecord::Kind::start:
      start(run, record);
      break;
    case LogRecord::Kind::cycle:
      addCycle(run, record.cycle, false);
      if (run.detail) run.detail->chart.add(record.cycle, std::nullopt);
      break;
    case LogRecord::Kind::step:
      addCycle(run, record.cycle, true);
      if (run.detail) run.detail->chart.add(record.cycle, record.step.tolerance);
      addStep(run, record.step);
      break;
    case LogRecord::Kind::end:
      // The end is stored before finishRun, since judging the run and ranking its section both
      // read it.
      run.end = record.end;
      finishRun(place);
      break;
  }
}

void LogDigest::start(RunDigest& run, const LogRecord& record) {
  run.started = true;
  run.format = record.start.format;
  run.time = record.start.time;
  run.version = record.start.version;
  run.device = record.start.device;
  run.plan = record.start.plan;
  run.identity = record.start.identity;
}

void LogDigest::addCycle(RunDigest& run, const LoggedCycle& cycle, bool planStep) {
  ++run.cycles;
  summary_.add(cycle, planStep);
  // A plan's attempts get their rows in commitStep, once the step is done and its number of
  // attempts is known.
  if (!run.detail || planStep) return;
  using Mark = KeptRows<LoggedCycle>::Mark;
  Mark mark = Mark::none;
  if (!cycle.acknowledged || statusClassOf(cycle.statusLetter) != "Z")
    mark = Mark::lookFirst;
  else if (readingDiffers(cycle))
    mark = Mark::aside;
  run.detail->cycles.add(cycle, mark);
}

// A step record: a further attempt of the step under way (the same step,
// a later attempt), whose verdict takes the place of the one before, or
// the next step.
void LogDigest::addStep(RunDigest& run, const LoggedStep& step) {
  // The same number with an attempt that is not later starts a new step: after step 4 attempt 2,
  // step 4 attempt 1 is counted as another step.
  if (!run.attempts.empty() && run.attempts.back().number == step.number &&
      step.attempt > run.attempts.back().attempt) {
    // The verdict of the attempt before is taken back, so each step counts once. An error followed
    // by a pass leaves only the pass, and a verdict whose count falls to 0 leaves the map.
    auto before = run.verdicts.find(run.attempts.back().verdict);
    if (before != run.verdicts.end() && --before->second == 0) run.verdicts.erase(before);
    ++run.verdicts[step.verdict];
    if (run.attempts.size() < kMostAttemptsKept) {
      run.attempts.push_back(step);
    } else {
      // Past the limit the newest attempt overwrites the last slot. Of 20 attempts, 1 to 15 and 20
      // are kept and attemptsLeftOut is 4, so commitStep still arrives at 20.
      run.attempts.back() = step;
      ++run.attemptsLeftOut;
    }
    return;
  }
  finishStep(run);
  ++run.steps;
  ++run.verdicts[step.verdict];
  run.attempts.push_back(step);
}

void LogDigest::finishStep(RunDigest& run) {
  if (run.attempts.empty()) return;
  commitStep(run, run.attempts);
  // commitStep may have moved the attempts away. The empty vector also makes a second call do
  // nothing, so a step is never committed twice.
  run.attempts.clear();
  run.attemptsLeftOut = 0;
}

// A step that is done, its last attempt its verdict: into the counts, the
// figures and the run's rows.
void LogDigest::commitStep(RunDigest& run, std::vector<LoggedStep>& attempts) {
  // This refers into attempts, whose elements the loop at the end moves from, so everything that
  // reads the last attempt has to come before that loop.
  const LoggedStep& last = attempts.back();
  const std::size_t count = attempts.size() + run.attemptsLeftOut;
  if (count > 1) {
    ++run.retried;
    if (passes(last.verdict)) ++run.passedOnRetry;
  }
  // Without a recorded acknowledgement the step is passed over. Of deviations equally far from 0
  // the first stays: -3 followed by 3 keeps -3 and its setpoint.
  if (last.acknowledged.value_or(false) && last.deviation &&
      (!run.worstDeviation || std::llabs(*last.deviation) > std::llabs(*run.worstDeviation))) {
    run.worstDeviation = last.deviation;
    run.worstSetpoint = last.setpoint;
  }
  summary_.addStep(last);
  if (!run.setpoints) run.setpoints = std::make_unique<SetpointTally>();
  run.setpoints->add(last);
  if (!run.detail) return;
  using Mark = KeptRows<StepRow>::Mark;
  Mark mark = Mark::none;
  // The mark is the step's, not the attempt's: when a step passes on its second attempt, both rows
  // are to be looked at first.
  if (!passes(last.verdict) || count > 1)
    mark = Mark::lookFirst;
  else if (last.verdict == verdictName(Verdict::marginal))
    mark = Mark::aside;
  run.detail->deviations.add(last, count);
  KeptRows<StepRow>& rows = run.detail->steps;
  auto forget = [](StepRow& row) {
    if (!row.lookAt) row.step.readings = {};
  };
  const bool longTable = rows.count() + attempts.size() > RunDetail::kMostRowsDetailed;
  // This runs once, when the table outgrows the limit. With 199 rows and a step of two attempts
  // the total is 201, so the rows already kept drop their readings; from then on each new row is
  // trimmed before it is added.
  if (longTable && rows.count() <= RunDetail::kMostRowsDetailed) rows.forEachKept(forget);
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    StepRow row{std::move(attempts[i]), count, i + 1 == attempts.size(), mark != Mark::none};
    if (longTable) forget(row);
    rows.add(row, mark);
  }
}

// The run is done with: its end came, or the log ended without it.
void LogDigest::finishRun(std::size_t place) {
  RunDigest& run = runs_[place];
  // This comes before the check of done, so that a step recorded after the run's end is still
  // committed.
  finishStep(run);
  if (run.done) return;
  run.done = true;
  // The order matters: judging may turn the shown verdict into a contradiction, which raises the
  // rank used for the sections, and the bench must copy the setpoint figures before folding frees
  // them.
  judge(place);
  compareInBench(place);
  if (run.detail) {
    // This frees a place, so a run that starts later can gather its details again.
    --openDetails_;
    detailedDone_.push_back(place);
    keepTheWorstSections();
  }
  if (!run.detail) run.setpoints.reset();
}

// A unit's figures per setpoint beside those of the other units of its
// bench, where its bench is one of those compared.
void LogDigest::compareInBench(std::size_t place) {
  const RunDigest& run = runs_[place];
  if (!run.unit || !run.setpoints) return;
  BenchDigest& bench = benches_[benchIndex_.at(run.unit->bench)];
  if (!bench.compared || bench.unitsCompared >= BenchDigest::kMostComparedUnits) return;
  ++bench.unitsCompared;
  for (const SetpointFigures& figures : run.setpoints->figures()) {
    const std::pair<int, std::string> key{figures.planStep, figures.setpoint};
    auto at = bench.index.find(key);
    if (at == bench.index.end()) {
      // A full table takes no new setpoint, but those already in it still receive the figures of
      // further units.
      if (bench.setpoints.size() >= SetpointTally::kMostSetpoints) {
        bench.setpointsLeftOut += figures.steps;
        continue;
      }
      at = bench.index.emplace(key, bench.setpoints.size()).first;
      bench.setpoints.push_back({figures.planStep, figures.setpoint, {}});
    }
    bench.setpoints[at->second].units.push_back({place, figures.mean, figures.settleMedian});
  }
}

// Of the runs done, the worst keep their sections, and of equals the
// latest: the one to fold is the best, and of equals the earliest.
void LogDigest::keepTheWorstSections() {
  while (detailedDone_.size() > kMostRunSections) {
    auto fold = detailedDone_.begin();
    // The list is in the order the runs were done, and the strict comparison leaves the earliest
    // of equals to be folded. The run just done may itself be the one.
    for (auto it = detailedDone_.begin(); it != detailedDone_.end(); ++it)
      if (sectionRank(runs_[*it]) < sectionRank(runs_[*fold])) fold = it;
    RunDigest& run = runs_[*fold];
    run.detail.reset();
    run.setpoints.reset();
    detailedDone_.erase(fold);
  }
}

// What the run's records say against each other.
void LogDigest::judge(std::size_t place) {
  RunDigest& run = runs_[place];
  if (!run.plan || !run.end) return;
  const auto [worst, howMany] = worstStepVerdict(run);
  const std::string& said = run.end->verdict;
  // Only an end milder than its worst step contradicts it; an end that says worse than its steps
  // is left as it is.
  if (!said.empty() && !worst.empty() && verdictRank(said) < verdictRank(worst)) {
    run.contradictsVerdict = true;
    run.contradictions.push_back("its end says " + said + ", but " + std::to_string(howMany) + " of its " +
                                 counted(run.steps, "step") + " " + (howMany == 1 ? "says " : "say ") +
                                 worst);
  }
  // Either way of counting is accepted: for 10 steps, two of them retried once, an end may say 10
  // or 12, while 11 is named. This leaves the shown verdict unchanged.
  if (run.end->steps && *run.end->steps != run.steps && *run.end->steps != run.cycles)
    run.contradictions.push_back("its end counts " + counted(*run.end->steps, "step") + " run, the log has " +
                                 std::to_string(run.steps));
}

void LogDigest::add(const LogProblem& problem) {
  // Problems past the limit are still counted, so the total stays true when the list is full.
  ++problemCount_;
  if (problems_.size() < kMostProblems) problems_.push_back(problem);
}

void LogDigest::finish() {
  if (finished_) return;
  finished_ = true;
  for (std::size_t place = 0; place < runs_.size(); ++place) {
    if (runs_[place].done)
      finishStep(runs_[place]);
    else
      finishRun(place);
  }
  // A second pass, after every run is judged, lists the contradictions by the runs' order in the
  // log rather than by when they ended. Runs are numbered from 1 here.
  for (std::size_t place = 0; place < runs_.size(); ++place)
    for (const std::string& said : runs_[place].contradictions)
      contradictions_.push_back("run " + std::to_string(place + 1) + " (" + printableId(runs_[place].id) +
                                "): " + said);
}

const BenchDigest* LogDigest::benchOf(const RunDigest& run) const {
  if (!run.unit) return nullptr;
  auto at = benchIndex_.find(run.unit->bench);
  return at == benchIndex_.end() ? nullptr : &benches_[at->second];
}

std::size_t LogDigest::foldedRuns() const {
  return static_cast<std::size_t>(
      std::count_if(runs_.begin(), runs_.end(), [](const RunDigest& run) { return !run.detail; }));
}

LogDigest LogDigest::of(const CycleLogContents& contents) {
  LogDigest digest;
  for (const LogProblem& problem : contents.problems) digest.add(problem);
  for (const LoggedRun& run : contents.runs) {
    LogRecord record;
    record.run = run.id;
    record.unit = run.unit;
    record.device = run.device;
    if (run.started) {
      record.kind = LogRecord::Kind::start;
      record.start = {run.format, run.time, run.device, run.version, run.plan, run.identity};
      digest.add(record);
    } else {
      // A run without a start is registered even if it has no cycles and no end, so that it still
      // has its place among the runs.
      digest.runNamed(run.id);
      record.kind = LogRecord::Kind::cycle;
    }
    // A plan's run has a step for each of its cycles, in the same order.
    const bool steps = run.plan && run.steps.size() == run.cycles.size();
    for (std::size_t i = 0; i < run.cycles.size(); ++i) {
      // Where the counts differ, steps cannot be paired with cycles by place, so the cycles are
      // added as plain ones and no step is counted.
      record.kind = steps ? LogRecord::Kind::step : LogRecord::Kind::cycle;
      record.cycle = run.cycles[i];
      if (steps) record.step = run.steps[i];
      digest.add(record);
    }
    if (run.end) {
      record.kind = LogRecord::Kind::end;
      record.end = *run.end;
      digest.add(record);
    }
  }
  // Runs without an end are closed here, so the digest returned is already judged and complete.
  digest.finish();
  return digest;
}

ReportSummary LogDigest::summary() const { return summary_.figures(); }

}  // namespace mkq::report
