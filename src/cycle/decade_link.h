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

// EOT "00pw" STX setpoint ETX: the setpoint goes out exactly as given. The
// frame draws on the setpoint's storage.
Text setpointFrame(const Text& setpoint);
// EOT "00pr" ENQ.
Text queryFrame(TextStorage& storage = TextStorage::shared());

class DecadeLink {
 public:
  // The texts it makes (frames, replies) draw on `storage`.
  explicit DecadeLink(SerialChannel& channel, TextStorage& storage = TextStorage::shared())
      : channel_(channel), storage_(storage) {}

  // Each send gives back the bytes it put on the line: the frame and the
  // line end the channel added to it, as the channel's settings say.
  std::string sendSetpoint(const Text& setpoint);
  // Receives exactly one byte: whether it is ACK. The byte itself goes to
  // `received` when one is given, for the cycle's record.
  bool readAcknowledgement(std::string* received = nullptr);
  std::string sendQuery();
  // Every byte received up to and including the first ETX. Nothing is thrown
  // away first, so bytes left from the acknowledgement start the reply.
  Text collectReply();

  // Positions 4 to 9 of the reply, as far as it reaches.
  static Text readingOf(const Text& reply);
  // Position 11 of the reply, if it reaches that far.
  static Text statusLetterOf(const Text& reply);
  // The text shown behind the reading, or none for an unknown letter.
  static std::optional<std::string_view> statusTextOf(const Text& statusLetter);
  // The same for the letter's bytes, for what holds no text (a record).
  static std::optional<std::string_view> statusTextOf(std::string_view statusLetter);

 private:
  SerialChannel& channel_;
  TextStorage& storage_;
};

}  // namespace mkq
