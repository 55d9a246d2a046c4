// The wire protocol of the decade unit: setpoint and query frames out, the
// one-byte acknowledgement and the reply up to its ETX in, and the reading
// and status letter taken from a reply by position.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace mkq {

class SerialChannel;

// EOT "00pw" STX setpoint ETX: the setpoint goes out exactly as given.
Text setpointFrame(const Text& setpoint);
// EOT "00pr" ENQ.
Text queryFrame();

class DecadeLink {
 public:
  explicit DecadeLink(SerialChannel& channel) : channel_(channel) {}

  void sendSetpoint(const Text& setpoint);
  // Receives exactly one byte: whether it is ACK. The byte itself goes to
  // `received` when one is given, for the cycle's record.
  bool readAcknowledgement(std::string* received = nullptr);
  void sendQuery();
  // Every byte received up to and including the first ETX. Nothing is thrown
  // away first, so bytes left from the acknowledgement start the reply.
  Text collectReply();

  // Positions 4 to 9 of the reply, as far as it reaches.
  static Text readingOf(const Text& reply);
  // Position 11 of the reply, if it reaches that far.
  static Text statusLetterOf(const Text& reply);
  // The text shown behind the reading, or none for an unknown letter.
  static std::optional<std::string_view> statusTextOf(const Text& statusLetter);

 private:
  SerialChannel& channel_;
};

}  // namespace mkq
