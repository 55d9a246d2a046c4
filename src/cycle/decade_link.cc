/*
 * Builds the decade unit's frames, hands them to the channel and cuts the answers apart by
 * position. Callers keep the order of setpoint, acknowledgement, query and reply, which nothing
 * here enforces. A byte left unread before the reply shifts the positions that the reading and
 * status letter are cut from.
 */
#include "cycle/decade_link.h"

#include <string>

#include "common/control_bytes.h"
#include "common/failure.h"
#include "serial/serial_channel.h"

namespace mkq {

// A six-byte setpoint makes a frame of 13 bytes: 1 + 4 + 1 + 6 + 1.
Text setpointFrame(const Text& setpoint) {
  Text frame(std::string_view(), setpoint.storage());
  frame.append(control::EOT);
  frame.append("00pw");
  frame.append(control::STX);
  frame.append(setpoint.view());
  frame.append(control::ETX);
  return frame;
}

Text queryFrame(TextStorage& storage) {
  Text frame(std::string_view(), storage);
  frame.append(control::EOT);
  frame.append("00pr");
  frame.append(control::ENQ);
  return frame;
}

std::string DecadeLink::sendSetpoint(const Text& setpoint) {
  return channel_.sendLine(setpointFrame(setpoint).view());
}

bool DecadeLink::readAcknowledgement(std::string* received) {
  std::uint8_t byte = channel_.receiveByte();
  // Stored before the comparison, so a refusing byte reaches the record too.
  if (received) received->assign(1, static_cast<char>(byte));
  return byte == control::ACK;
}

std::string DecadeLink::sendQuery() { return channel_.sendLine(queryFrame(storage_).view()); }

Text DecadeLink::collectReply() {
  Text reply(std::string_view(), storage_);
  std::string part;
  for (;;) {
    // Emptied on each pass, or bytes already in the reply would be appended again.
    part.clear();
    bool ended = channel_.receiveThrough(control::ETX, part);
    // Only the append is guarded: a failure of the receive itself passes on unchanged.
    try {
      reply.append(part);
    } catch (const Failure& full) {
      // The text storage ran out (14) or a text grew too long (5) because
      // the unit never sent its ETX: the unit's doing, said as such.
      throw Failure(full.number(), full.location(),
                    {.reason = "the unit's reply never ended: no ETX came", .ofTheLine = true});
    }
    if (ended) return reply;
  }
}

Text DecadeLink::readingOf(const Text& reply) { return reply.part(4, 6); }

Text DecadeLink::statusLetterOf(const Text& reply) { return reply.part(11, 1); }

std::optional<std::string_view> DecadeLink::statusTextOf(const Text& statusLetter) {
  return statusTextOf(statusLetter.view());
}

// "Z" yields a blank, not nullopt, so the dialogue still ends its line; an empty letter yields
// nullopt.
std::optional<std::string_view> DecadeLink::statusTextOf(std::string_view statusLetter) {
  if (statusLetter == "Z") return " ";
  if (statusLetter == "A") return " Allgemeiner Fehler ";
  if (statusLetter == "B") return " Fehler beim Einlesen";
  if (statusLetter == "C") return " Fehler beim Motor";
  if (statusLetter == "D") return " Fehler beim Einlesen und Motor";
  return std::nullopt;
}

}  // namespace mkq
