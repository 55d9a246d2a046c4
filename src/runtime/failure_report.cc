#include "runtime/failure_report.h"

#include <array>
#include <cerrno>
#include <cstdint>

#include <unistd.h>

#include "common/write_all.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "serial/serial_channel.h"

namespace mkq {
namespace {

// Code page 437: 0x81 "ü", 0x84 "ä", 0x94 "ö", 0x9A "Ü", 0xE1 "ß".
constexpr std::string_view kFallbackText = "Fehler kann nicht ausgegeben werden";
constexpr std::string_view kStartUpFailureText = "Speicherkapazit\x84t reicht nicht aus";
constexpr std::string_view kIn = " in ";
constexpr std::string_view kModule = "Modul ";
constexpr std::string_view kModuleName = "807QMK  ";  // the 8-character module-name field
constexpr std::string_view kAtAddress = " an Adresse ";
constexpr std::string_view kInterrupted = "*Unterbrochen*";
constexpr std::string_view kKeyPrompt = "Beliebige Taste zum Fortsetzen dr\x81" "cken";
constexpr std::string_view kLineEnd = "\r\n";

struct CatalogueEntry {
  int number;
  std::string_view text;
};

constexpr CatalogueEntry kCatalogue[] = {
    {2, "Syntaxfehler"},
    {3, "R\x81" "cksprung ohne Unterprogrammaufruf"},
    {4, "Keine Daten mehr vorhanden"},
    {5, "Unzul\x84ssiger Funktionsaufruf"},
    {6, "\x9A" "berlauf"},
    {7, "Speicherkapazit\x84t reicht nicht aus"},
    {9, "Index au\xE1" "erhalb des Bereichs"},
    {10, "Doppelte Definition"},
    {11, "Division durch Null"},
    {13, "Typen unvertr\x84glich"},
    {14, "Platz f\x81r Zeichenkette nicht ausreichend"},
    {16, "Zeichenkettenausdruck zu komplex"},
    {19, "Keine Fortsetzung nach Fehlerbehandlung"},
    {20, "Fortsetzung ohne Fehler"},
    {24, "Laufzeitfehler am Ger\x84t"},
    {25, "Ger\x84tefehler"},
    {27, "Papierende"},
    {39, "Standardzweig erforderlich"},
    {40, "Variable erforderlich"},
    {50, "\x9A" "berlauf des Datensatzpuffers"},
    {51, "Interner Fehler"},
    {52, "Falscher Dateiname oder Dateinummer"},
    {53, "Datei nicht gefunden"},
    {54, "Falscher Dateimodus"},
    {55, "Datei bereits ge\x94" "ffnet"},
    {56, "Datensatzpuffer belegt"},
    {57, "Ger\x84te-E/A-Fehler"},
    {58, "Datei existiert bereits"},
    {59, "Falsche Datensatzl\x84nge"},
    {61, "Datentr\x84ger voll"},
    {62, "Eingabe nach Dateiende"},
    {63, "Falsche Datensatznummer"},
    {64, "Unzul\x84ssiger Dateiname"},
    {67, "Zu viele Dateien"},
    {68, "Ger\x84t nicht verf\x81gbar"},
    {69, "\x9A" "berlauf des Kommunikationspuffers"},
    {70, "Zugriff verweigert"},
    {71, "Laufwerk nicht bereit"},
    {72, "Datentr\x84gerfehler"},
    {73, "Funktion nicht verf\x81gbar"},
    {74, "Umbenennen \x81" "ber Laufwerke hinweg nicht m\x94glich"},
    {75, "Fehler beim Pfad-/Dateizugriff"},
    {76, "Pfad nicht gefunden"},
    {255, kFallbackText},
};

// A short pause before the key wait, counted in loop steps rather than
// measured, so that a key still being released does not end the wait.
void shortBusyPause() {
  // Every step writes a volatile, so the compiler cannot drop the loops.
  volatile unsigned step = 0;
  for (int pass = 0; pass < 200; ++pass)
    for (int i = 0; i < 1000; ++i) step = step + 1;
}

// "MMMM:PPPP", four uppercase hexadecimal digits each, made in place: the
// report may be written when no memory is left.
std::array<char, 9> locationText(FailureLocation where) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::array<char, 9> text{};
  auto put = [&](std::size_t at, std::uint16_t value) {
    for (int i = 3; i >= 0; --i, value = static_cast<std::uint16_t>(value >> 4))
      text[at + static_cast<std::size_t>(i)] = kDigits[value & 0xF];
  };
  put(0, where.module);
  text[4] = ':';
  put(5, where.place);
  return text;
}

// The bytes as they stand, straight to standard output: what is left when
// Screen could not take them. The report cannot fail; lost bytes are lost.
void writeStraight(std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); }

}  // namespace

std::string_view FailureReport::messageText(int number) {
  for (const CatalogueEntry& entry : kCatalogue)
    if (entry.number == number) return entry.text;
  return kFallbackText;
}

// Each piece has left before the way out goes on. Screen draws it on the
// console, so that the cursor follows it however it wraps, and writes it
// straight to redirected output; neither needs memory.
void FailureReport::write(std::string_view bytes) {
  try {
    screen_.writeReport(bytes);
  } catch (...) {
    writeStraight(bytes);
  }
}

void FailureReport::writeLineEnd() {
  try {
    screen_.reportLineEnd();
  } catch (...) {
    writeStraight(kLineEnd);
  }
}

bool FailureReport::beginEnding(Ending ending) {
  if (ending_ != Ending::notBegun) return false;
  ending_ = ending;
  return true;
}

void FailureReport::raiseFailure(const Failure& failure) noexcept {
  if (!beginEnding(Ending::failure)) return;
  writeLineEnd();
  write(messageText(failure.number()));
  write(kIn);
  write(kModule);
  write(kModuleName);
  write(kAtAddress);
  std::array<char, 9> location = locationText(failure.location());
  write(std::string_view(location.data(), location.size()));
  writeLineEnd();
  endRun();
}

void FailureReport::raiseStartUpFailure() noexcept {
  if (!beginEnding(Ending::startUp)) return;
  writeLineEnd();
  write(kStartUpFailureText);
  writeLineEnd();
  endRun();
}

void FailureReport::breakOff() noexcept {
  if (ending_ != Ending::notBegun) return;
  keyboard_.discardWaitingKeys();
  beginEnding(Ending::interruption);
  write(kInterrupted);
  endRun();
}

void FailureReport::endProgram() noexcept {
  if (!beginEnding(Ending::normal)) return;
  endRun();
}

void FailureReport::endRun() noexcept {
  // The close lets queued bytes go and drops DTR and RTS; it can take about
  // a second, and the operator is asked for a key only after it.
  channel_.close();
  ConsoleRoutes routes = screen_.routes();
  bool reported = ending_ == Ending::failure || ending_ == Ending::interruption;
  if (reported && routes.inputIsConsole && routes.outputIsConsole) {
    try {
      keyPrompt();
    } catch (...) {
      // The console could not hold the prompt; the way out goes on without it.
    }
  }
  screen_.programEnd();
}

void FailureReport::keyPrompt() {
  writeLineEnd();
  write(kKeyPrompt);
  shortBusyPause();
  // Keys typed before the prompt was there were not meant as its answer.
  keyboard_.discardWaitingKeys();
  keyboard_.awaitAnyKey();
  writeLineEnd();
}

}  // namespace mkq
