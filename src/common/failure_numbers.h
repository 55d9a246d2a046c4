// FailureNumber: the catalogue's failure numbers by what each failure means.
#pragma once

namespace mkq {

// The value of each name is its catalogue number: the cycle log records it,
// so it never changes. Beside each name stands the text the report shows for
// it, so that the words of a report lead here; where the program raises it,
// the comment says when.
enum class FailureNumber : int {
  syntaxError = 2,                   // Syntaxfehler
  returnWithoutCall = 3,             // Rücksprung ohne Unterprogrammaufruf
  outOfData = 4,                     // Keine Daten mehr vorhanden
  illegalFunctionCall = 5,           // Unzulässiger Funktionsaufruf: a text would grow too long
  overflow = 6,                      // Überlauf
  outOfMemory = 7,                   // Speicherkapazität reicht nicht aus: no memory left
  indexOutOfRange = 9,               // Index außerhalb des Bereichs
  duplicateDefinition = 10,          // Doppelte Definition
  divisionByZero = 11,               // Division durch Null
  typeMismatch = 13,                 // Typen unverträglich
  outOfTextSpace = 14,               // Platz für Zeichenkette nicht ausreichend: text storage full
  textTooComplex = 16,               // Zeichenkettenausdruck zu komplex
  noResume = 19,                     // Keine Fortsetzung nach Fehlerbehandlung
  resumeWithoutFailure = 20,         // Fortsetzung ohne Fehler
  deviceTimeout = 24,                // Laufzeitfehler am Gerät: the unit, DSR or the server silent
  deviceFault = 25,                  // Gerätefehler
  outOfPaper = 27,                   // Papierende
  defaultBranchRequired = 39,        // Standardzweig erforderlich
  variableRequired = 40,             // Variable erforderlich
  recordBufferOverflow = 50,         // Überlauf des Datensatzpuffers
  internalError = 51,                // Interner Fehler: anything else that escaped the run
  badFileNameOrNumber = 52,          // Falscher Dateiname oder Dateinummer: channel not open
  fileNotFound = 53,                 // Datei nicht gefunden
  badFileMode = 54,                  // Falscher Dateimodus
  fileAlreadyOpen = 55,              // Datei bereits geöffnet: by this program or another
  recordBufferInUse = 56,            // Datensatzpuffer belegt
  deviceIoError = 57,                // Geräte-E/A-Fehler: the line was lost or faulted
  fileAlreadyExists = 58,            // Datei existiert bereits
  badRecordLength = 59,              // Falsche Datensatzlänge
  diskFull = 61,                     // Datenträger voll
  inputPastEnd = 62,                 // Eingabe nach Dateiende: redirected input ended
  badRecordNumber = 63,              // Falsche Datensatznummer
  badFileName = 64,                  // Unzulässiger Dateiname: an unreadable option text
  tooManyFiles = 67,                 // Zu viele Dateien
  deviceUnavailable = 68,            // Gerät nicht verfügbar: no such port, or not a serial one
  communicationBufferOverflow = 69,  // Überlauf des Kommunikationspuffers: receive queue full
  permissionDenied = 70,             // Zugriff verweigert: the device may not be opened
  driveNotReady = 71,                // Laufwerk nicht bereit
  mediumError = 72,                  // Datenträgerfehler
  featureUnavailable = 73,           // Funktion nicht verfügbar
  renameAcrossDrives = 74,           // Umbenennen über Laufwerke hinweg nicht möglich
  pathFileAccessError = 75,          // Fehler beim Pfad-/Dateizugriff
  pathNotFound = 76,                 // Pfad nicht gefunden
  unprintable = 255,                 // Fehler kann nicht ausgegeben werden: also every other number
};

}  // namespace mkq
