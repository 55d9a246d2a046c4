#include "records/live_journal.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <tuple>

#include "common/verdict.h"
#include "records/live_fields.h"

namespace mkq::live {
namespace {

// In the order the log wrote them: the --meta pairs, for one, are in the
// order given.
using json = nlohmann::ordered_json;

// The default event type (a log object) has no "event:" line.
constexpr std::string_view kLogEvent;

std::string dumped(const json& value) {
  // On one line, whatever the texts hold: JSON escapes CR and LF, which
  // would end the event's data line, and bytes that are no UTF-8 become
  // U+FFFD instead of failing the event.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// `from`'s fields of `names`, those it has.
json fieldsOf(const json& from, std::initializer_list<std::string_view> names) {
  json kept = json::object();
  for (std::string_view name : names) {
    auto it = from.find(name);
    if (it != from.end()) kept[std::string(name)] = *it;
  }
  return kept;
}

// A step as the chart draws it.
json chartStepOf(const json& step) {
  return fieldsOf(step, {field::record, field::step, field::attempt, field::deviation, field::tolerance,
                         field::marginal, field::verdict});
}

// The latest step as the page shows it: the chart's fields and what the
// unit read; of the readings within the step only the last.
json latestStepOf(const json& step) {
  json latest = fieldsOf(
      step, {field::record, field::seq, field::unit, field::step, field::attempt, field::stepName,
             field::setpoint, field::reading, field::statusLetter, field::direction, field::deviation,
             field::tolerance, field::marginal, field::verdict, field::reasonText});
  auto readings = step.find(field::readings);
  if (readings != step.end() && readings->is_array() && !readings->empty())
    latest[std::string(field::readings)] =
        json::array({fieldsOf(readings->back(), {field::reading, field::statusLetter, field::deviation})});
  return latest;
}

// A verdict as counted: one of the program's own names, and anything else
// as an error, never as a pass.
std::string countedVerdict(const json& step) {
  auto it = step.find(field::verdict);
  if (it != step.end() && it->is_string()) {
    for (Verdict verdict :
         {Verdict::pass, Verdict::marginal, Verdict::fail, Verdict::error, Verdict::aborted})
      if (it->get_ref<const std::string&>() == verdictName(verdict)) return std::string(verdictName(verdict));
  }
  return std::string(verdictName(Verdict::error));
}

bool sameStep(const json& a, const json& b) {
  auto x = a.find(field::step);
  auto y = b.find(field::step);
  return x != a.end() && y != b.end() && *x == *y;
}

}  // namespace

std::string eventFrame(std::string_view id, std::string_view type, std::string_view data) {
  std::string frame;
  frame.reserve(id.size() + type.size() + data.size() + 24);
  frame += "id: ";
  frame += id;
  frame += '\n';
  if (!type.empty()) {
    frame += "event: ";
    frame += type;
    frame += '\n';
  }
  frame += "data: ";
  frame += data;
  frame += "\n\n";
  return frame;
}

LiveJournal::LiveJournal(const JournalLimits& limits, std::string instance)
    : limits_(limits), instance_(std::move(instance)) {}

std::string LiveJournal::idText(std::uint64_t id) const { return instance_ + "-" + std::to_string(id); }

LiveJournal::Run* LiveJournal::runOf(const std::string& name) {
  for (auto& run : runs_)
    if (run->name == name) return run.get();
  if (runs_.size() >= limits_.runs) return nullptr;
  auto run = std::make_unique<Run>();
  run->name = name;
  run->seen = runs_.size();
  runs_.push_back(std::move(run));
  return runs_.back().get();
}

void LiveJournal::follow(Run& run, const json& object) {
  auto unit = object.find(field::unit);
  if (run.unit == 0 && unit != object.end() && unit->is_number_integer()) run.unit = unit->get<long long>();
  auto kind = object.find(field::record);
  if (kind == object.end() || !kind->is_string()) return;
  const std::string& record = kind->get_ref<const std::string&>();
  if (record == record::start) {
    run.start = object;
  } else if (record == record::end) {
    run.end = object;
  } else if (record == record::step) {
    run.latest = latestStepOf(object);
    run.steps.push_back(chartStepOf(object));
    if (run.steps.size() > limits_.chartSteps) {
      // A step leaving the chart counts among the earlier ones unless a
      // later attempt of the same step (still on the chart) replaced it.
      json leaving = std::move(run.steps.front());
      run.steps.pop_front();
      if (run.steps.empty() || !sameStep(leaving, run.steps.front())) {
        json& count = run.earlier[countedVerdict(leaving)];
        count = count.is_number() ? count.get<std::size_t>() + 1 : 1;
      }
    }
  }
}

Frame LiveJournal::add(std::string_view object) {
  if (finished_ || object.size() > limits_.objectBytes) {
    ++refused_;
    return nullptr;
  }
  json parsed = json::parse(object, nullptr, false);
  auto name = parsed.is_object() ? parsed.find(field::run) : parsed.end();
  if (!parsed.is_object() || name == parsed.end() || !name->is_string() || name->empty()) {
    ++refused_;
    return nullptr;
  }
  Run* run = runOf(name->get<std::string>());
  if (!run) {
    ++refused_;
    return nullptr;
  }
  follow(*run, parsed);
  auto frame = std::make_shared<const std::string>(eventFrame(idText(++lastId_), kLogEvent, dumped(parsed)));
  keep(frame);
  return frame;
}

Frame LiveJournal::finish() {
  if (finished_) return nullptr;
  finished_ = true;
  auto frame = std::make_shared<const std::string>(eventFrame(idText(++lastId_), event::finished, "{}"));
  keep(frame);
  return frame;
}

void LiveJournal::keep(Frame frame) {
  state_.reset();
  keptBytes_ += frame->size();
  kept_.push_back({lastId_, std::move(frame)});
  while (keptBytes_ > limits_.keptBytes && kept_.size() > 1) {
    keptBytes_ -= kept_.front().frame->size();
    kept_.pop_front();
  }
}

std::vector<Frame> LiveJournal::catchUp(std::string_view lastEventId, std::size_t replayBytes) {
  std::uint64_t had = 0;
  bool ours = lastEventId.size() > instance_.size() + 1 &&
              lastEventId.substr(0, instance_.size()) == instance_ && lastEventId[instance_.size()] == '-';
  if (ours) {
    std::string_view digits = lastEventId.substr(instance_.size() + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), had);
    ours = error == std::errc() && end == digits.data() + digits.size() && had <= lastId_;
  }
  if (ours && had == lastId_) return {};
  if (ours && !kept_.empty() && kept_.front().id <= had + 1) {
    std::vector<Frame> missed;
    std::size_t bytes = 0;
    for (auto it = kept_.begin() + static_cast<std::ptrdiff_t>(had + 1 - kept_.front().id); it != kept_.end();
         ++it) {
      bytes += it->frame->size();
      missed.push_back(it->frame);
    }
    if (bytes <= replayBytes) return missed;
  }
  return {stateFrame()};
}

Frame LiveJournal::stateFrame() {
  if (state_) return state_;
  std::vector<const Run*> order;
  for (const auto& run : runs_) order.push_back(run.get());
  // By their place on the bench; runs without one after those, as they came.
  std::sort(order.begin(), order.end(), [](const Run* a, const Run* b) {
    return std::make_tuple(a->unit <= 0, a->unit, a->seen) < std::make_tuple(b->unit <= 0, b->unit, b->seen);
  });
  json runs = json::array();
  for (const Run* run : order) {
    json objects = json::array();
    if (!run->start.is_null()) objects.push_back(run->start);
    for (std::size_t i = 0; i + 1 < run->steps.size(); ++i) objects.push_back(run->steps[i]);
    if (!run->latest.is_null()) objects.push_back(run->latest);
    if (!run->end.is_null()) objects.push_back(run->end);
    runs.push_back(
        {{state::run, run->name}, {state::earlier, run->earlier}, {state::objects, std::move(objects)}});
  }
  json whole = {{state::runs, std::move(runs)}, {state::finished, finished_}};
  state_ = std::make_shared<const std::string>(eventFrame(idText(lastId_), event::state, dumped(whole)));
  return state_;
}

}  // namespace mkq::live
