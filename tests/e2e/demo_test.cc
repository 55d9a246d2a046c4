// What `make demo` runs: the program in a terminal on the simulated unit.
// The reading approaches the setpoint over the cycles and the run ends on an
// empty setpoint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tmux_session.h"

namespace e2e {
namespace {

const std::string kPrompt = " Eingabe des Sollwertes der Dekade :";
const std::string kReading = "Dekadenstand = : ";

std::vector<std::string> readingsShown(const PaneCapture& pane) {
  std::vector<std::string> readings;
  for (const std::string& row : pane.rows)
    if (row.rfind(kReading, 0) == 0) readings.push_back(row.substr(kReading.size()));
  return readings;
}

TEST(DemoTest, TheProgramRunsCyclesAgainstTheSimulatedUnit) {
  TmuxSession tmux(recording(std::string(MKQ_SIM) + " --run " + MKQ_PROGRAM));
  ASSERT_TRUE(tmux.waitForText("Dekaden Serielle \u00DCbertragung  Test-Programm"));
  for (std::size_t cycle = 1; cycle <= 2; ++cycle) {
    // The next prompt waits, with as many readings above it as cycles done.
    ASSERT_TRUE(waitFor([&] {
      PaneCapture pane = tmux.capture();
      return pane.row(pane.cursorRow) == kPrompt && readingsShown(pane).size() == cycle - 1;
    })) << tmux.capture().shown();
    tmux.type("250");
    tmux.press("Enter");
  }
  ASSERT_TRUE(waitFor([&] { return readingsShown(tmux.capture()).size() == 2; }));
  PaneCapture pane = tmux.capture();
  std::vector<std::string> readings = readingsShown(pane);
  // The motor moves the reading towards 250, cycle by cycle.
  EXPECT_GT(std::stoi(readings[0]), 0) << pane.shown();
  EXPECT_LT(std::stoi(readings[0]), std::stoi(readings[1])) << pane.shown();
  EXPECT_LE(std::stoi(readings[1]), 250) << pane.shown();
  EXPECT_GT(pane.rowWith("\u00DCbertragung richtig abgeschlossen"), 0) << pane.shown();
  ASSERT_TRUE(waitFor([&] {
    PaneCapture now = tmux.capture();
    return now.row(now.cursorRow) == kPrompt;
  }));
  tmux.press("Enter");
  EXPECT_EQ(recordedStatus(tmux), 0);
}

}  // namespace
}  // namespace e2e
