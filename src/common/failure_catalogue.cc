/*
 * Turns a failure number into the words that reports, logs and screens show. Two constant tables
 * hold them: one with German text in code page 437, one in English for fewer numbers. The UTF-8
 * functions all build on the German lookup and convert its bytes glyph by glyph, so a number
 * missing from that table still gets a text. The English lookup stands apart and answers with an
 * empty view instead. Nothing here keeps state between calls.
 */
#include "common/failure_catalogue.h"

#include <cstdio>

#include "common/cp437.h"

namespace mkq {
namespace {

// Code page 437: 0x81 "ü", 0x84 "ä", 0x94 "ö", 0x9A (octal 232) "Ü", 0xE1 "ß".
constexpr std::string_view kFallbackText = "Fehler kann nicht ausgegeben werden";

// One row of either table. The text views a string literal, so a view handed out by a lookup stays
// valid for the whole run.
struct CatalogueEntry {
  FailureNumber number;
  std::string_view text;
};

// The table reads as a list of names and texts; nothing else in this file
// shares a name with a failure.
using enum FailureNumber;

// A hex escape takes in every hex digit after it, so a literal is split where the next letter is a
// to f: "\x81" followed directly by "cksprung" would read the c as part of the number. An octal
// escape ends after three digits, so "\232berlauf" needs no split.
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

}  // namespace

std::string_view messageText(FailureNumber number) {
  for (const CatalogueEntry& entry : kCatalogue)
    if (entry.number == number) return entry.text;
  return kFallbackText;
}

std::string messageTextInUtf8(FailureNumber number) {
  std::string text;
  // One code page byte can become several: 0x84 comes out as the two bytes C3 A4, so the result
  // may be longer than the catalogue text.
  for (unsigned char byte : messageText(number)) text += cp437Glyph(byte, GlyphEncoding::utf8);
  return text;
}

std::string failureNamed(FailureNumber number) {
  // The number is printed as given even when the text is the fallback, so an uncatalogued 99 still
  // shows as "failure 99: ...".
  return "failure " + std::to_string(static_cast<int>(number)) + ": " + messageTextInUtf8(number);
}

std::string reportLineInUtf8(FailureNumber number, FailureLocation where) {
  char location[16];
  std::snprintf(location, sizeof location, "%04X:%04X", where.module, where.place);
  // Only the message needs converting; the fixed phrases are plain ASCII, which reads the same in
  // UTF-8.
  return messageTextInUtf8(number) + std::string(kReportIn) + std::string(kReportModule) +
         std::string(kReportModuleName) + std::string(kReportAtAddress) + location;
}

std::string_view englishMeaning(FailureNumber number) {
  for (const CatalogueEntry& entry : kEnglishMeanings)
    if (entry.number == number) return entry.text;
  // failureLine tests for this empty view and then leaves out the meaning in parentheses.
  return {};
}

}  // namespace mkq
