#include "report/report_summary.h"

#include <algorithm>
#include <functional>

namespace mkq::report {
namespace {

StepFigures figuresOf(std::vector<double> values) {
  StepFigures figures;
  if (values.empty()) return figures;
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  figures.median = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  figures.worst = values.back();
  return figures;
}

}  // namespace

std::optional<double> numberOf(const std::string& text) {
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  std::size_t last = text.find_last_not_of(' ');
  std::string number = text.substr(first, last - first + 1);
  std::size_t at = 0;
  if (number[at] == '+' || number[at] == '-') ++at;
  std::size_t digits = 0, points = 0;
  for (std::size_t i = at; i < number.size(); ++i) {
    if (number[i] >= '0' && number[i] <= '9')
      ++digits;
    else if (number[i] == '.' && points == 0)
      ++points;
    else
      return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return std::stod(number);
}

bool readingDiffers(const LoggedCycle& cycle) {
  std::optional<double> setpoint = numberOf(cycle.setpoint);
  std::optional<double> reading = numberOf(cycle.reading);
  if (setpoint && reading) return *setpoint != *reading;
  return cycle.setpoint != cycle.reading;
}

std::string statusClassOf(const std::string& letter) {
  if (letter.empty()) return "none";
  if (letter == "Z" || letter == "A" || letter == "B" || letter == "C" || letter == "D") return letter;
  return "other";
}

ReportSummary summarize(const std::vector<LoggedRun>& runs) {
  ReportSummary summary;
  summary.runs = runs.size();
  for (const char* name : {"Z", "A", "B", "C", "D", "other", "none"}) summary.statusLetters[name] = 0;
  std::vector<double> acknowledgement, pause, reply, cycle;
  for (const LoggedRun& run : runs) {
    for (const LoggedCycle& logged : run.cycles) {
      ++summary.cycles;
      if (logged.acknowledged) ++summary.acknowledged;
      ++summary.statusLetters[statusClassOf(logged.statusLetter)];
      if (readingDiffers(logged)) ++summary.differing;
      acknowledgement.push_back(logged.acknowledgementMs);
      pause.push_back(logged.pauseMs);
      reply.push_back(logged.replyMs);
      cycle.push_back(logged.cycleMs);
    }
  }
  summary.acknowledgement = figuresOf(acknowledgement);
  summary.pause = figuresOf(pause);
  summary.reply = figuresOf(reply);
  summary.cycle = figuresOf(cycle);
  return summary;
}

}  // namespace mkq::report
