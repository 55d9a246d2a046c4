// The names of the failure numbers: what each failure of the catalogue means.
#pragma once

namespace mkq {

// The value of each name is its catalogue number. The numbers are what the
// cycle log records and what an operator's notes refer to, so they never
// change; the report shows the text the number selects.
enum class FailureNumber : int {
  syntaxError = 2,
  returnWithoutCall = 3,
  outOfData = 4,
  illegalFunctionCall = 5,  // a text would grow past its longest length
  overflow = 6,
  outOfMemory = 7,  // no memory for the channel's queues or the program's own
  indexOutOfRange = 9,
  duplicateDefinition = 10,
  divisionByZero = 11,
  typeMismatch = 13,
  outOfTextSpace = 14,  // the text storage is used up
  textTooComplex = 16,
  noResume = 19,
  resumeWithoutFailure = 20,
  deviceTimeout = 24,  // the unit or the line stays silent past its time
  deviceFault = 25,
  outOfPaper = 27,
  defaultBranchRequired = 39,
  variableRequired = 40,
  recordBufferOverflow = 50,
  internalError = 51,  // anything else that escaped the program's own steps
  badFileNameOrNumber = 52,  // the channel is not open
  fileNotFound = 53,
  badFileMode = 54,
  fileAlreadyOpen = 55,  // the channel, or the device by another program
  recordBufferInUse = 56,
  deviceIoError = 57,  // the line was lost or the device failed
  fileAlreadyExists = 58,
  badRecordLength = 59,
  diskFull = 61,
  inputPastEnd = 62,  // redirected input ended before the line did
  badRecordNumber = 63,
  badFileName = 64,  // an option text the channel cannot read
  tooManyFiles = 67,
  deviceUnavailable = 68,  // no such port, not a serial device, or refused
  communicationBufferOverflow = 69,  // the receive queue is full
  permissionDenied = 70,
  driveNotReady = 71,
  mediumError = 72,
  featureUnavailable = 73,
  renameAcrossDrives = 74,
  pathFileAccessError = 75,
  pathNotFound = 76,
  unprintable = 255,  // the text of every number the catalogue does not hold
};

}  // namespace mkq
