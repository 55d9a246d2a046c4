#include "runtime/failure_report.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "console/keyboard.h"
#include "console/screen.h"
#include "serial/serial_channel.h"

namespace mkq {
namespace {

// Code page 437: 0x81 "ü", 0x84 "ä", 0x94 "ö", 0x9A "Ü".
constexpr std::string_view kFallbackText = "Fehler kann nicht ausgegeben werden";
constexpr std::string_view kStartUpFailureText = "Speicherkapazit\x84t reicht nicht aus";
constexpr std::string_view kModuleName = "807QMK  ";  // the 8-character module-name field
constexpr std::string_view kInterrupted = "*Unterbrochen*";
constexpr std::string_view kKeyPrompt = "Beliebige Taste zum Fortsetzen dr\x81" "cken";

struct CatalogueEntry {
  int number;
  std::string_view text;
};

constexpr CatalogueEntry kCatalogue[] = {
    {5, "Unzul\x84ssiger Funktionsaufruf"},
    {7, "Speicherkapazit\x84t reicht nicht aus"},
    {14, "Platz f\x81r Zeichenkette nicht ausreichend"},
    {24, "Laufzeitfehler am Ger\x84t"},
    {52, "Falscher Dateiname oder Dateinummer"},
    {55, "Datei bereits ge\x94" "ffnet"},
    {57, "Ger\x84te-E/A-Fehler"},
    {62, "Eingabe nach Dateiende"},
    {64, "Unzul\x84ssiger Dateiname"},
    {68, "Ger\x84t nicht verf\x81gbar"},
    {69, "\x9A" "berlauf des Kommunikationspuffers"},
    {70, "Zugriff verweigert"},
    {255, kFallbackText},
};

// A short pause before the key wait, counted in loop steps rather than
// measured, so that a key still being released does not end the wait.
void shortBusyPause() {
  // Each step stores to a volatile, so the compiler cannot drop the loops.
  [[maybe_unused]] volatile int step = 0;
  for (int pass = 0; pass < 200; ++pass)
    for (int i = 0; i < 1000; ++i) step = i;
}

}  // namespace

std::string_view FailureReport::messageText(int number) {
  for (const CatalogueEntry& entry : kCatalogue)
    if (entry.number == number) return entry.text;
  return kFallbackText;
}

void FailureReport::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the report cannot fail; lost bytes are lost
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FailureReport::writeLineEnd() {
  write("\r\n");
  screen_.nextRow();
}

void FailureReport::raiseFailure(const Failure& failure) {
  ending_ = Ending::failure;
  writeLineEnd();
  write(messageText(failure.number()));
  char location[16];
  std::snprintf(location, sizeof location, "%04X:%04X", failure.location().module,
                failure.location().place);
  write(" in ");
  write("Modul ");
  write(kModuleName);
  write(" an Adresse ");
  write(location);
  writeLineEnd();
  endRun();
}

void FailureReport::raiseStartUpFailure() {
  ending_ = Ending::startUp;
  writeLineEnd();
  write(kStartUpFailureText);
  writeLineEnd();
  endRun();
}

void FailureReport::breakOff() {
  keyboard_.discardWaitingKeys();
  ending_ = Ending::interruption;
  write(kInterrupted);
  endRun();
}

void FailureReport::endProgram() {
  ending_ = Ending::none;
  endRun();
}

void FailureReport::endRun() {
  channel_.close();
  bool prompt = ending_ == Ending::failure || ending_ == Ending::interruption;
  ConsoleRoutes routes = screen_.routes();
  if (prompt && routes.inputIsConsole && routes.outputIsConsole) {
    writeLineEnd();
    write(kKeyPrompt);
    shortBusyPause();
    keyboard_.discardWaitingKeys();
    keyboard_.awaitAnyKey();
    writeLineEnd();
  }
  screen_.programEnd();
}

}  // namespace mkq
