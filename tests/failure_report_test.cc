// The failure report's bytes on redirected standard output and the one way
// out.
#include "runtime/failure_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "console/keyboard.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "serial/serial_channel.h"
#include "support/pty_pair.h"
#include "support/screen_rig.h"

// While set, every allocation of the test program fails, as when memory has
// run out. The allocation functions below replace the standard ones for the
// whole test program; unset they only pass on to malloc and free.
namespace memory_out {
std::atomic<bool> allocationsFail{false};
}

// The compiler would take free() after operator new for a mismatch; here
// both are this file's own, which hands out malloc's blocks.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (memory_out::allocationsFail.load()) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// The library asks for some blocks without an exception (a stable sort's
// buffer): those come from here too, so that every block goes back to free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (memory_out::allocationsFail.load()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace mkq {
namespace {

// A run whose standard streams are redirected: standard output goes to a
// file for the time of `body`, and the bytes that arrived are returned.
std::string standardOutputOf(const std::function<void()>& body) {
  std::fflush(stdout);
  FILE* file = std::tmpfile();
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(file), STDOUT_FILENO);
  body();
  dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string bytes;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<char>(c));
  std::fclose(file);
  return bytes;
}

struct RedirectedRun {
  Terminal terminal;  // never started: neither stream is the console
  Screen screen{terminal};
  Keyboard keyboard{terminal, screen};
  SerialChannel channel{"/nonexistent-port"};
  FailureReport report{screen, keyboard, channel};
};

struct EndingCase {
  const char* name;
  std::function<void(FailureReport&)> end;
  std::string bytes;
};

TEST(FailureReportTest, WritesEachEndingsReportAndNoKeyPromptWhenRedirected) {
  const EndingCase cases[] = {
      {"channel failure 57",
       [](FailureReport& r) {
         r.raiseFailure(Failure(FailureNumber::deviceIoError, {0x0021, 0x00A3}));
       },
       "\r\nGer\x84te-E/A-Fehler in Modul 807QMK   an Adresse 0021:00A3\r\n"},
      {"failure 62 after the end of input",
       [](FailureReport& r) {
         r.raiseFailure(Failure(FailureNumber::inputPastEnd, {0x5A32, 0x0024}));
       },
       "\r\nEingabe nach Dateiende in Modul 807QMK   an Adresse 5A32:0024\r\n"},
      {"number without a text",
       [](FailureReport& r) {
         r.raiseFailure(Failure(FailureNumber{200}, {0xABCD, 0x0F00}));
       },
       "\r\nFehler kann nicht ausgegeben werden in Modul 807QMK   an Adresse ABCD:0F00\r\n"},
      {"overflow 69",
       [](FailureReport& r) {
         r.raiseFailure(Failure(FailureNumber::communicationBufferOverflow, {0x0021, 0xFFFF}));
       },
       "\r\n\232berlauf des Kommunikationspuffers in Modul 807QMK   an Adresse 0021:FFFF\r\n"},
      {"start-up failure", [](FailureReport& r) { r.raiseStartUpFailure(); },
       "\r\nSpeicherkapazit\x84t reicht nicht aus\r\n"},
      {"break", [](FailureReport& r) { r.breakOff(); }, "*Unterbrochen*"},
      {"normal end", [](FailureReport& r) { r.endProgram(); }, ""},
  };
  for (const EndingCase& c : cases) {
    RedirectedRun run;
    EXPECT_EQ(standardOutputOf([&] { c.end(run.report); }), c.bytes) << c.name;
  }
}

TEST(FailureReportTest, OnlyTheFirstEndingIsReported) {
  RedirectedRun run;
  std::string bytes = standardOutputOf([&] {
    run.report.raiseFailure(Failure(FailureNumber::deviceTimeout, {0x0021, 0x0010}));
    run.report.raiseFailure(Failure(FailureNumber::deviceIoError, {0x0021, 0x0020}));
    run.report.breakOff();
    run.report.endProgram();
  });
  EXPECT_EQ(bytes, "\r\nLaufzeitfehler am Ger\x84t in Modul 807QMK   an Adresse 0021:0010\r\n");
}

// The cycle log hears of the ending from the report, once, whatever the
// ending; the report is written all the same when the listener throws.
TEST(FailureReportTest, TellsTheOneEndingToWhoeverListens) {
  struct Case {
    const char* name;
    std::function<void(FailureReport&)> end;
    RunEnding ending;
    int number;
    std::string_view text;
  };
  const Case cases[] = {
      {"failure",
       [](FailureReport& r) {
         r.raiseFailure(Failure(FailureNumber::deviceTimeout, {0x0021, 0x0001}));
       },
       RunEnding::failure, 24, "Laufzeitfehler am Ger\x84t"},
      {"start-up failure", [](FailureReport& r) { r.raiseStartUpFailure(); }, RunEnding::startUpFailure, 0,
       "Speicherkapazit\x84t reicht nicht aus"},
      {"break", [](FailureReport& r) { r.breakOff(); }, RunEnding::interruption, 0, ""},
      {"normal end", [](FailureReport& r) { r.endProgram(); }, RunEnding::normal, 0, ""},
      {"end of input", [](FailureReport& r) { r.endAtEndOfInput(); }, RunEnding::endOfInput, 0, ""},
  };
  for (const Case& c : cases) {
    RedirectedRun run;
    std::vector<RunEnd> heard;
    run.report.tellEndingTo([&](const RunEnd& end) { heard.push_back(end); });
    standardOutputOf([&] {
      c.end(run.report);
      run.report.raiseFailure(Failure(FailureNumber::deviceIoError, {0x0021, 0x0002}));
      run.report.endProgram();
    });
    ASSERT_EQ(heard.size(), 1u) << c.name;
    EXPECT_EQ(heard[0].ending, c.ending) << c.name;
    EXPECT_EQ(heard[0].failureNumber, c.number) << c.name;
    EXPECT_EQ(heard[0].failureText, c.text) << c.name;
    EXPECT_EQ(run.report.reportedFailure().has_value(), c.ending == RunEnding::failure) << c.name;
  }

  RedirectedRun run;
  run.report.tellEndingTo([](const RunEnd&) { throw std::bad_alloc(); });
  EXPECT_EQ(standardOutputOf([&] {
              run.report.raiseFailure(Failure(FailureNumber::deviceIoError, {0x0021, 0x00A3}));
            }),
            "\r\nGer\x84te-E/A-Fehler in Modul 807QMK   an Adresse 0021:00A3\r\n");
}

TEST(FailureReportTest, TheWayOutClosesAnOpenChannel) {
  testing::PtyPair line(testing::PtyPair::Slave::heldRaw);  // held: keeps the line up

  Terminal terminal;
  Screen screen(terminal);
  Keyboard keyboard(terminal, screen);
  SerialChannel channel(line.slaveName());
  FailureReport report(screen, keyboard, channel);
  channel.open("COM1:9600,n,8,1,RS");
  ASSERT_TRUE(channel.isOpen());
  standardOutputOf([&] { report.raiseFailure(Failure(FailureNumber::deviceIoError, {0x0021, 0x0001})); });
  EXPECT_FALSE(channel.isOpen());
}

// Memory has run out when a failure ends the run: the report still reaches
// the console whole, the run ends, and nothing aborts on the way.
TEST(FailureReportTest, TheReportOnTheConsoleNeedsNoMemory) {
  ScreenRig rig(ConsoleRoutes{false, true});  // input redirected: no key prompt
  Keyboard keyboard(rig.terminal, rig.screen);
  SerialChannel channel("/nonexistent-port");
  FailureReport report(rig.screen, keyboard, channel);
  rig.screen.printText("Sollwert", LineEnd::after);
  EXPECT_EXIT(
      {
        memory_out::allocationsFail = true;
        report.raiseFailure(Failure(FailureNumber::communicationBufferOverflow, {0x0021, 0x00A3}));
        memory_out::allocationsFail = false;
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(rig.rows(1, 4), (std::vector<std::string>{
                                "Sollwert", "",
                                "\u00DC"
                                "berlauf des Kommunikationspuffers in Modul 807QMK   an Adresse 0021:00A3",
                                ""}));
  EXPECT_EQ(rig.vt.cursorRow(), 4);
  EXPECT_EQ(rig.vt.cursorColumn(), 1);
  EXPECT_TRUE(rig.vt.cursorVisible());
}

}  // namespace
}  // namespace mkq
