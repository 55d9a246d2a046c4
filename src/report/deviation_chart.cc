/*
 * Gathers the deviations of a run's steps, one step at a time, and draws them as an SVG chart.
 * `add` turns a step into a one-step bin and `binAt` finds its place; when the bins reach their
 * limit, neighbours are joined in pairs and the bin width doubles, so the bins kept stay bounded
 * however long the run is. `draw` picks one of two layouts, a mark per step while the bins are one
 * step wide, else a bar per pixel column. The helpers then share one `Layout`, whose scale comes
 * from the bins. SVG paints in document order, so bands, axis, marks and labels are written from
 * back to front.
 */
#include "report/deviation_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "report/page_text.h"

namespace mkq::report {
namespace {

constexpr double kWidth = 720, kHeight = 240;
// The plot is 652 wide and 170 high. The 56 to its left holds the tick labels, and the 50 below it
// the step numbers and the legend.
constexpr double kLeft = 56, kRight = 708;
constexpr double kTop = 20, kBottom = 190;
constexpr std::size_t kPixelColumns = static_cast<std::size_t>(kRight - kLeft);
// Limit once bins are wider than one step: 1304. A join at this limit leaves 652 bins, still one
// for each pixel column.
constexpr std::size_t kMostBins = 2 * kPixelColumns;

// Colours: within the marginal band (or the tolerance, where there is no
// band), between the two, beyond the tolerance; the two bands.
constexpr const char* kGood = "#1f6f3a";
constexpr const char* kMarginalColour = "#b7791f";
constexpr const char* kOutside = "#c53030";
constexpr const char* kToleranceFill = "#d7f0dd";
constexpr const char* kMarginalFill = "#a9dcb6";

// The scale: counts from -reach to +reach.
struct Scale {
  double reach = 1;
  // Positive counts lie towards the top, so y falls as counts rise: with a reach of 10, 5 counts
  // is at 20 + 5 / 20 * 170 = 62.5 and zero at 105. Counts beyond the reach are clamped to the
  // frame's edge, so callers must ask `holds` to tell such a value from one that really lies
  // there.
  double at(double counts) const {
    return kTop + (reach - std::clamp(counts, -reach, reach)) / (2 * reach) * (kBottom - kTop);
  }
  bool holds(double counts) const { return std::fabs(counts) <= reach; }
};

// As wide as the widest tolerance and the deviations within reach of it,
// no wider: a deviation far beyond every tolerance (a unit stuck hundreds
// of counts off) is marked at the edge, so that it cannot squash the
// bands into a line. At least a count either side.
Scale scaleOf(const std::vector<DeviationChart::Bin>& bins) {
  double widest = 0, furthest = 0;
  for (const DeviationChart::Bin& bin : bins) {
    if (!bin.tolerance.empty()) widest = std::max(widest, bin.tolerance.high);
    if (!bin.deviations.empty())
      furthest = std::max({furthest, std::fabs(bin.deviations.low), std::fabs(bin.deviations.high)});
  }
  // With a widest tolerance of 2 this is max(6, 7) = 7, so a deviation of 300 counts as 7 and the
  // reach becomes 7 * 1.15 = 8.05. The factor keeps the widest band and the furthest deviation
  // counted off the frame, and the floor of 1.0 keeps `at` from dividing by zero.
  const double withinReach = std::max(3 * widest, widest + 5);
  return Scale{std::max({widest, std::min(furthest, withinReach), 1.0}) * 1.15};
}

// Round steps for the axis: 1, 2 or 5 times a power of ten, whole counts.
double tickStep(double range) {
  // Aims at about six steps over the range. A range of 16.1 gives raw 2.68 and power 1, so the
  // step is 5. Raw values under 1 still get power 1, which is why no step is smaller than one
  // count.
  double raw = range / 6;
  double power = std::pow(10, std::floor(std::log10(std::max(raw, 1.0))));
  for (double factor : {1.0, 2.0, 5.0, 10.0})
    if (raw <= factor * power) return factor * power;
  // The factor 10 above normally returns already; this covers a rounding error in the logarithm.
  return 10 * power;
}

// What the drawing helpers share. With a step per column, the columns are the bins and `width`
// divides the plot evenly among them; otherwise there are 652 columns and `width` stays 1.
struct Layout {
  std::vector<DeviationChart::Bin> columns;
  double width = 1;
  bool stepPerColumn = true;
  Scale scale;
  // The middle of the column, for marks and labels; bars and bands start from `leftOf`.
  double xOf(std::size_t c) const { return kLeft + (static_cast<double>(c) + 0.5) * width; }
  double leftOf(std::size_t c) const { return kLeft + static_cast<double>(c) * width; }
  static std::string nameOf(const DeviationChart::Bin& bin) {
    if (bin.steps == 1) return "step " + std::to_string(bin.firstNumber);
    return "steps " + std::to_string(bin.firstNumber) + " to " + std::to_string(bin.lastNumber);
  }
};

std::string countsText(double counts) { return number(counts, counts == std::floor(counts) ? 0 : 2); }

// The bands behind a stretch of columns whose bands are alike: the
// tolerance, and the marginal band inside it. Where several steps share a
// column, the narrowest of their bands.
void drawBands(MarkupWriter& svg, const Layout& chart) {
  // Compares the low ends because those are the widths drawn. A marginal band's low end is looked
  // at only when both columns have such a band.
  auto alike = [](const DeviationChart::Bin& a, const DeviationChart::Bin& b) {
    return a.tolerance.low == b.tolerance.low && a.marginal.empty() == b.marginal.empty() &&
           (a.marginal.empty() || a.marginal.low == b.marginal.low);
  };
  for (std::size_t c = 0; c < chart.columns.size();) {
    const DeviationChart::Bin& first = chart.columns[c];
    // Columns c up to, not including, `end` become one rectangle. A column without steps ends the
    // stretch, so no band is drawn across it.
    std::size_t end = c + 1;
    while (end < chart.columns.size() && chart.columns[end].steps > 0 && alike(first, chart.columns[end]))
      ++end;
    if (first.steps > 0 && !first.tolerance.empty()) {
      const double x = chart.leftOf(c), w = static_cast<double>(end - c) * chart.width;
      auto band = [&](const char* className, double half, const char* fill, const std::string& title) {
        // A tolerance of zero has no height to fill, so it gets no rectangle.
        if (half <= 0) return;
        svg.open("rect", {{"class", className},
                          {"x", number(x)},
                          {"y", number(chart.scale.at(half))},
                          {"width", number(w)},
                          {"height", number(chart.scale.at(-half) - chart.scale.at(half))},
                          {"fill", fill}});
        svg.element("title", title);
        svg.close();
      };
      band("tolerance", first.tolerance.low, kToleranceFill,
           "tolerance \u00B1" + countsText(first.tolerance.low));
      // Written after the tolerance so that it is painted on top of it.
      if (!first.marginal.empty())
        band("marginal", first.marginal.low, kMarginalFill,
             "marginal band \u00B1" + countsText(first.marginal.low));
    }
    c = end;
  }
}

void drawAxis(MarkupWriter& svg, const Scale& scale) {
  const double step = tickStep(2 * scale.reach);
  // k holds whole numbers and so reaches exactly 0, which the comparisons of `value` with 0 below
  // rely on. With a reach of 8.05 and a step of 5 it runs from -1 to 1, giving ticks at -5, 0 and
  // 5.
  for (double k = -std::floor(scale.reach / step); k * step <= scale.reach; ++k) {
    const double value = k * step;
    const std::string y = number(scale.at(value));
    svg.emptyElement("line", {{"class", value == 0 ? "zero" : "grid"},
                              {"x1", number(kLeft)},
                              {"x2", number(kRight)},
                              {"y1", y},
                              {"y2", y},
                              {"stroke", value == 0 ? "#888" : "#e2e2e2"},
                              {"stroke-width", value == 0 ? "0.8" : "0.5"}});
    svg.element("text",
                {{"class", "deviation-tick"},
                 {"x", number(kLeft - 4)},
                 {"y", number(scale.at(value) + 3)},
                 {"text-anchor", "end"},
                 {"font-size", "9"}},
                signedNumber(value));
  }
  svg.element("text",
              {{"x", number(kLeft - 4)},
               {"y", number(kTop - 8)},
               {"text-anchor", "end"},
               {"font-size", "9"},
               {"fill", "#555"}},
              "counts");
  svg.emptyElement("rect", {{"x", number(kLeft)},
                            {"y", number(kTop)},
                            {"width", number(kRight - kLeft)},
                            {"height", number(kBottom - kTop)},
                            {"fill", "none"},
                            {"stroke", "#999"},
                            {"stroke-width", "0.5"}});
}

// The colour of the worst of a column's steps.
const char* colourOf(const DeviationChart::Bin& bin) {
  // The order of the tests makes the worst win: one step beyond the tolerance colours the whole
  // column, however many others are good.
  if (bin.outside > 0) return kOutside;
  if (bin.inMarginal > 0) return kMarginalColour;
  return kGood;
}

// "up", "down", "did not move", or counted for several steps.
std::string approachText(const DeviationChart::Bin& bin) {
  if (bin.steps == 1) {
    if (bin.up) return "up";
    if (bin.down) return "down";
    if (bin.still) return "did not move";
    return "";
  }
  // For several steps the text reads like "3 up, 2 down". Steps whose way is not known are not
  // mentioned, so the counts can add up to fewer than the column's steps.
  std::string text;
  auto add = [&](std::size_t count, const char* what) {
    if (count == 0) return;
    text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + what;
  };
  add(bin.up, "up");
  add(bin.down, "down");
  add(bin.still, "did not move");
  return text;
}

// A step's mark: a triangle up or down for the way the motor came, a dot
// where it did not move or the log does not say; a ring around it where the
// step was retried.
std::string markPath(double x, double y, const DeviationChart::Bin& bin) {
  // The path starts at a corner of the base and goes on in relative moves: 7 across, then back to
  // a tip above x, 3.5 higher than y. The downward triangle mirrors this.
  if (bin.up) return "M" + number(x - 3.5) + " " + number(y + 3) + " h7 l-3.5 -6.5 z";
  if (bin.down) return "M" + number(x - 3.5) + " " + number(y - 3) + " h7 l-3.5 6.5 z";
  // Two half circles of radius 2.6, because an SVG arc that ends where it starts is not drawn.
  return "M" + number(x - 2.6) + " " + number(y) + " a2.6 2.6 0 1 0 5.2 0 a2.6 2.6 0 1 0 -5.2 0 z";
}

// For a bin of exactly one step: the low and high ends of its ranges are then the same value, so
// either may be shown.
std::string stepTitle(const DeviationChart::Bin& bin) {
  std::string title = Layout::nameOf(bin) + ": setpoint " + bin.setpoint;
  if (!bin.deviations.empty())
    title += ", deviation " + signedNumber(bin.deviations.high);
  else
    title += ", no deviation (refused, or no number read)";
  const std::string approach = approachText(bin);
  if (!approach.empty()) title += ", " + approach;
  if (!bin.tolerance.empty()) title += ", tolerance \u00B1" + countsText(bin.tolerance.low);
  if (!bin.marginal.empty()) title += ", marginal \u00B1" + countsText(bin.marginal.low);
  if (bin.attempts > 1) title += "; " + std::to_string(bin.attempts) + " attempts, the last one shown";
  return title;
}

void drawStep(MarkupWriter& svg, const Layout& chart, std::size_t c) {
  const DeviationChart::Bin& bin = chart.columns[c];
  const double x = chart.xOf(c);
  // Without a deviation there is no height to show, so a small grey cross is put on the zero line
  // instead.
  if (bin.deviations.empty()) {
    svg.open("path",
             {{"class", "no-deviation"},
              {"d", "M" + number(x - 2.5) + " " + number(chart.scale.at(0) - 2.5) + " l5 5 m0 -5 l-5 5"},
              {"stroke", "#777"},
              {"stroke-width", "1"}});
    svg.element("title", stepTitle(bin));
    svg.close();
    return;
  }
  const double deviation = bin.deviations.high;
  // The scale puts such a mark on the edge, where it would look like a real value; the class and
  // the title tell the difference.
  const bool beyond = !chart.scale.holds(deviation);
  svg.open("path", {{"class", beyond ? "deviation beyond" : "deviation"},
                    {"d", markPath(x, chart.scale.at(deviation), bin)},
                    {"fill", colourOf(bin)},
                    {"stroke", bin.attempts > 1 ? "#111" : "none"},
                    {"stroke-width", "1"}});
  svg.element("title", stepTitle(bin) + (beyond ? " (beyond the chart's scale)" : ""));
  svg.close();
}

// A column of many steps: a bar from their lowest to their highest
// deviation, in the colour of the worst, its title counting them.
void drawColumn(MarkupWriter& svg, const Layout& chart, std::size_t c) {
  const DeviationChart::Bin& bin = chart.columns[c];
  std::string title = Layout::nameOf(bin) + ": ";
  if (!bin.deviations.empty())
    title += "deviation " + signedNumber(bin.deviations.low) + " to " + signedNumber(bin.deviations.high);
  if (bin.outside) title += ", " + std::to_string(bin.outside) + " beyond the tolerance";
  if (bin.inMarginal) title += ", " + std::to_string(bin.inMarginal) + " marginal";
  if (bin.noDeviation) title += ", " + std::to_string(bin.noDeviation) + " without a deviation";
  if (bin.retried) title += ", " + std::to_string(bin.retried) + " retried";
  const std::string approach = approachText(bin);
  if (!approach.empty()) title += "; " + approach;
  // One unit is added at either end, so a column whose steps all have the same deviation still
  // shows a bar 2 high. Without any deviation, a grey bar of that height sits on the zero line.
  const double top = bin.deviations.empty() ? chart.scale.at(0) - 1 : chart.scale.at(bin.deviations.high) - 1;
  const double bottom =
      bin.deviations.empty() ? chart.scale.at(0) + 1 : chart.scale.at(bin.deviations.low) + 1;
  svg.open("rect", {{"class", "deviation-range"},
                    {"x", number(chart.leftOf(c))},
                    {"y", number(top)},
                    {"width", "1"},
                    {"height", number(bottom - top)},
                    {"fill", bin.deviations.empty() ? "#999" : colourOf(bin)}});
  svg.element("title", title);
  svg.close();
}

void drawLabels(MarkupWriter& svg, const Layout& chart) {
  // Rounded up so that at most 20 labels are written: 45 columns give every third one, 15 labels,
  // and 652 give every 33rd, 20 labels. A label is the lowest step number in its column.
  const std::size_t every = std::max<std::size_t>(1, (chart.columns.size() + 19) / 20);
  for (std::size_t c = 0; c < chart.columns.size(); c += every) {
    if (chart.columns[c].steps == 0) continue;
    svg.element("text",
                {{"class", "column-label"},
                 {"x", number(chart.xOf(c))},
                 {"y", number(kBottom + 12)},
                 {"text-anchor", "middle"},
                 {"font-size", "9"}},
                std::to_string(chart.columns[c].firstNumber));
  }
  svg.open("text", {{"x", number(kLeft)}, {"y", number(kHeight - 8)}, {"font-size", "9"}});
  const std::pair<const char*, const char*> entries[] = {
      {kGood, "\u25B2 up  \u25BC down  \u25CF did not move"},
      {kMarginalColour, "\u25CF marginal"},
      {kOutside, "\u25CF beyond the tolerance"},
      {"#3c9a5f", "\u25A0 tolerance"},
      {"#2f7d4a", "\u25A0 marginal band"},
      {"#111", "\u25CB retried"},
      {"#777", "\u00D7 no deviation"},
  };
  bool first = true;
  for (const auto& [colour, label] : entries) {
    if (!first) svg.text("   ");
    first = false;
    svg.element("tspan", {{"fill", colour}}, label);
  }
  svg.close();
}

}  // namespace

// Joins another bin into this one. Counts are summed and ranges widened, so the order of joining
// does not change them, and `steps` being 0 marks a bin as empty on either side.
void DeviationChart::Bin::add(const Bin& other) {
  if (other.steps == 0) return;
  // Copied whole, so that the empty bin's own numbers do not enter the minimum and a lone step
  // keeps its setpoint and attempts.
  if (steps == 0) {
    *this = other;
    return;
  }
  firstNumber = std::min(firstNumber, other.firstNumber);
  lastNumber = std::max(lastNumber, other.lastNumber);
  steps += other.steps;
  deviations.add(other.deviations);
  noDeviation += other.noDeviation;
  tolerance.add(other.tolerance);
  marginal.add(other.marginal);
  up += other.up;
  down += other.down;
  still += other.still;
  retried += other.retried;
  outside += other.outside;
  inMarginal += other.inMarginal;
  // The setpoint and the attempts describe a single step and mean nothing for several; `retried`
  // still counts the steps that were repeated.
  setpoint.clear();
  attempts = 1;
}

// Gives the bin for the step at this place, counted from 0, making room first. The reference holds
// only until the next call, which may resize or join the bins.
DeviationChart::Bin& DeviationChart::binAt(std::size_t place) {
  const std::size_t most = binWidth_ == 1 ? kMostColumns : kMostBins;
  // One join is enough because `add` passes places that rise by one. At width 2, place 2608 is the
  // first to reach index 1304; after the join the width is 4 and its index 652, the next free one.
  if (place / binWidth_ >= most) {
    const std::size_t joined = (bins_.size() + 1) / 2;
    for (std::size_t i = 0; i < joined; ++i) {
      // Joining in place works because writing at i never gets ahead of reading at 2 * i. With an
      // odd number of bins the last one moves down alone: 5 bins become 3.
      Bin pair = bins_[2 * i];
      if (2 * i + 1 < bins_.size()) pair.add(bins_[2 * i + 1]);
      bins_[i] = std::move(pair);
    }
    bins_.resize(joined);
    binWidth_ *= 2;
  }
  if (place / binWidth_ >= bins_.size()) bins_.resize(place / binWidth_ + 1);
  return bins_[place / binWidth_];
}

void DeviationChart::add(const LoggedStep& step, std::size_t attempts) {
  Bin one;
  one.firstNumber = one.lastNumber = step.number;
  one.steps = 1;
  one.attempts = attempts;
  // `steps_` is still the count before this step. Setpoints are shown only with a step per column,
  // so later steps need not keep theirs.
  one.setpoint = steps_ < kMostColumns ? glyphsOf(step.setpoint) : "";
  one.tolerance.add(step.tolerance);
  if (step.marginal) one.marginal.add(*step.marginal);
  // Where the unit refused the setpoint, the reading says nothing of it.
  const bool taken = step.acknowledged.value_or(false);
  // A missing acknowledgement counts as not taken, just as a refusal does.
  if (step.deviation && taken) {
    const auto deviation = static_cast<double>(*step.deviation);
    one.deviations.add(deviation);
    // The limits themselves still belong to the better side: with a tolerance of 2 and a marginal
    // band of 1, a deviation of -1 is good, 2 is marginal and -3 is outside.
    const double off = std::fabs(deviation);
    if (off > step.tolerance)
      one.outside = 1;
    else if (step.marginal && off > *step.marginal)
      one.inMarginal = 1;
  } else {
    one.noDeviation = 1;
  }
  // The sweep's way is used only for `unknown`. With `unseen` all three stay unset, and the step
  // gets a dot and no words about its way.
  one.up = step.approach == Approach::up || (step.approach == Approach::unknown && step.pass == "up");
  one.down = step.approach == Approach::down || (step.approach == Approach::unknown && step.pass == "down");
  one.still = step.approach == Approach::still;
  one.retried = attempts > 1;
  binAt(steps_++).add(one);
}

void DeviationChart::draw(MarkupWriter& page) const {
  if (steps_ == 0) return;
  Layout chart;
  chart.stepPerColumn = binWidth_ == 1 && steps_ <= kMostColumns;
  chart.scale = scaleOf(bins_);
  if (chart.stepPerColumn) {
    chart.columns = bins_;
    chart.width = (kRight - kLeft) / static_cast<double>(bins_.size());
  } else {
    chart.columns.resize(kPixelColumns);
    for (std::size_t b = 0; b < bins_.size(); ++b) {
      // The middle of the bin in steps, taken from the steps it really holds since the last bin
      // may be part full. With 2000 steps in bins of 2, bin 500 has its middle at 1001 and goes to
      // column 1001 / 2000 * 652 = 326.
      const double middle = static_cast<double>(b * binWidth_) + static_cast<double>(bins_[b].steps) / 2;
      // The middle lies below `steps_`, so the minimum only guards against rounding up to a column
      // past the last.
      const auto c = std::min(kPixelColumns - 1,
                              static_cast<std::size_t>(middle / static_cast<double>(steps_) * kPixelColumns));
      // Several bins can fall into one column and are joined there, in the chart's own copy;
      // `bins_` stays as it is, so steps can be added after drawing.
      chart.columns[c].add(bins_[b]);
    }
  }
  std::string title = "Deviation per step in counts, with the tolerance and the marginal band";
  if (!chart.stepPerColumn) {
    page.element("p", {{"class", "chart-note"}},
                 "The " + std::to_string(steps_) + " steps are drawn in " + std::to_string(kPixelColumns) +
                     " columns, each from the lowest to the highest deviation of its steps, in the colour of "
                     "the worst; its title counts them.");
    title += ", lowest to highest per column";
  }
  page.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                    {"class", "deviation-chart"},
                    {"viewBox", "0 0 " + number(kWidth, 0) + " " + number(kHeight, 0)},
                    {"role", "img"},
                    {"font-family", "DejaVu Sans, sans-serif"}});
  page.element("title", title);
  drawBands(page, chart);
  drawAxis(page, chart.scale);
  for (std::size_t c = 0; c < chart.columns.size(); ++c) {
    // Where there are fewer bins than pixel columns, some columns receive none.
    if (chart.columns[c].steps == 0) continue;
    if (chart.stepPerColumn)
      drawStep(page, chart, c);
    else
      drawColumn(page, chart, c);
  }
  drawLabels(page, chart);
  page.close();
}

}  // namespace mkq::report
