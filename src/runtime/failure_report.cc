#include "runtime/failure_report.h"

#include <array>
#include <cstdint>

#include <unistd.h>

#include "common/hex.h"
#include "common/write_all.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "serial/serial_channel.h"

namespace mkq {
namespace {

// Code page 437: 0x81 "ü", 0x84 "ä", 0x94 "ö", 0x9A (octal 232) "Ü", 0xE1 "ß".
constexpr std::string_view kFallbackText = "Fehler kann nicht ausgegeben werden";
constexpr std::string_view kIn = " in ";
constexpr std::string_view kModule = "Modul ";
constexpr std::string_view kModuleName = "807QMK  ";  // the 8-character module-name field
constexpr std::string_view kAtAddress = " an Adresse ";
constexpr std::string_view kInterrupted = "*Unterbrochen*";
constexpr std::string_view kKeyPrompt =
    "Beliebige Taste zum Fortsetzen dr\x81"
    "cken";
constexpr std::string_view kLineEnd = "\r\n";

struct CatalogueEntry {
  FailureNumber number;
  std::string_view text;
};

// The table reads as a list of names and texts; nothing else in this file
// shares a name with a failure.
using enum FailureNumber;

constexpr CatalogueEntry kCatalogue[] = {
    {syntaxError, "Syntaxfehler"},
    {returnWithoutCall,
     "R\x81"
     "cksprung ohne Unterprogrammaufruf"},
    {outOfData, "Keine Daten mehr vorhanden"},
    {illegalFunctionCall, "Unzul\x84ssiger Funktionsaufruf"},
    {overflow, "\232berlauf"},
    {outOfMemory, "Speicherkapazit\x84t reicht nicht aus"},
    {indexOutOfRange,
     "Index au\xE1"
     "erhalb des Bereichs"},
    {duplicateDefinition, "Doppelte Definition"},
    {divisionByZero, "Division durch Null"},
    {typeMismatch, "Typen unvertr\x84glich"},
    {outOfTextSpace, "Platz f\x81r Zeichenkette nicht ausreichend"},
    {textTooComplex, "Zeichenkettenausdruck zu komplex"},
    {noResume, "Keine Fortsetzung nach Fehlerbehandlung"},
    {resumeWithoutFailure, "Fortsetzung ohne Fehler"},
    {deviceTimeout, "Laufzeitfehler am Ger\x84t"},
    {deviceFault, "Ger\x84tefehler"},
    {outOfPaper, "Papierende"},
    {defaultBranchRequired, "Standardzweig erforderlich"},
    {variableRequired, "Variable erforderlich"},
    {recordBufferOverflow, "\232berlauf des Datensatzpuffers"},
    {internalError, "Interner Fehler"},
    {badFileNameOrNumber, "Falscher Dateiname oder Dateinummer"},
    {fileNotFound, "Datei nicht gefunden"},
    {badFileMode, "Falscher Dateimodus"},
    {fileAlreadyOpen,
     "Datei bereits ge\x94"
     "ffnet"},
    {recordBufferInUse, "Datensatzpuffer belegt"},
    {deviceIoError, "Ger\x84te-E/A-Fehler"},
    {fileAlreadyExists, "Datei existiert bereits"},
    {badRecordLength, "Falsche Datensatzl\x84nge"},
    {diskFull, "Datentr\x84ger voll"},
    {inputPastEnd, "Eingabe nach Dateiende"},
    {badRecordNumber, "Falsche Datensatznummer"},
    {badFileName, "Unzul\x84ssiger Dateiname"},
    {tooManyFiles, "Zu viele Dateien"},
    {deviceUnavailable, "Ger\x84t nicht verf\x81gbar"},
    {communicationBufferOverflow, "\232berlauf des Kommunikationspuffers"},
    {permissionDenied, "Zugriff verweigert"},
    {driveNotReady, "Laufwerk nicht bereit"},
    {mediumError, "Datentr\x84gerfehler"},
    {featureUnavailable, "Funktion nicht verf\x81gbar"},
    {renameAcrossDrives,
     "Umbenennen \x81"
     "ber Laufwerke hinweg nicht m\x94glich"},
    {pathFileAccessError, "Fehler beim Pfad-/Dateizugriff"},
    {pathNotFound, "Pfad nicht gefunden"},
    {unprintable, kFallbackText},
};

// The same failures in English, for the line on standard error after the
// report: every number the program raises, and only those.
constexpr CatalogueEntry kEnglishMeanings[] = {
    {illegalFunctionCall, "illegal function call"},
    {outOfMemory, "out of memory"},
    {outOfTextSpace, "out of text space"},
    {deviceTimeout, "device timeout"},
    {internalError, "internal error"},
    {badFileNameOrNumber, "bad file name or number"},
    {fileAlreadyOpen, "file already open"},
    {deviceIoError, "device I/O error"},
    {inputPastEnd, "input past end of file"},
    {badFileName, "bad file name"},
    {deviceUnavailable, "device not available"},
    {communicationBufferOverflow, "communication buffer overflow"},
    {permissionDenied, "permission denied"},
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
  std::array<char, 9> text{};
  auto put = [&](std::size_t at, std::uint16_t value) {
    for (int i = 3; i >= 0; --i, value = static_cast<std::uint16_t>(value >> 4))
      text[at + static_cast<std::size_t>(i)] = kHexDigits[value & 0xF];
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

std::string_view FailureReport::messageText(FailureNumber number) {
  for (const CatalogueEntry& entry : kCatalogue)
    if (entry.number == number) return entry.text;
  return kFallbackText;
}

std::string_view FailureReport::englishMeaning(FailureNumber number) {
  for (const CatalogueEntry& entry : kEnglishMeanings)
    if (entry.number == number) return entry.text;
  return {};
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

bool FailureReport::beginEnding(const RunEnd& end) {
  if (ending_) return false;
  ending_ = end.ending;
  if (listener_) {
    try {
      listener_(end);
    } catch (...) {
      // The listener could not take it (no memory left); the report goes on.
    }
  }
  return true;
}

void FailureReport::raiseFailure(const Failure& failure) noexcept {
  FailureNumber number = failure.number();
  if (!beginEnding(RunEnd{RunEnding::failure, static_cast<int>(number), messageText(number)})) return;
  failure_ = failure;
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

// The start-up failure has the words of failure 7, without its location.
void FailureReport::raiseStartUpFailure() noexcept {
  std::string_view text = messageText(FailureNumber::outOfMemory);
  if (!beginEnding(RunEnd{RunEnding::startUpFailure, 0, text})) return;
  writeLineEnd();
  write(text);
  writeLineEnd();
  endRun();
}

void FailureReport::breakOff() noexcept {
  if (ending_) return;
  keyboard_.discardWaitingKeys();
  beginEnding(RunEnd{RunEnding::interruption, 0, {}});
  write(kInterrupted);
  endRun();
}

void FailureReport::endProgram() noexcept {
  if (!beginEnding(RunEnd{RunEnding::normal, 0, {}})) return;
  endRun();
}

void FailureReport::endAtEndOfInput() noexcept {
  if (!beginEnding(RunEnd{RunEnding::endOfInput, 0, {}})) return;
  endRun();
}

void FailureReport::endRun() noexcept {
  // The close lets queued bytes go and drops DTR and RTS; it can take about
  // a second, and the operator is asked for a key only after it.
  channel_.close();
  ConsoleRoutes routes = screen_.routes();
  bool reported = ending_ == RunEnding::failure || ending_ == RunEnding::interruption;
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
