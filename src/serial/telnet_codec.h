// Telnet with the Com Port Control option (RFC 2217) as a device server
// speaks it: turns the server's bytes into received data, marked as the
// terminal line discipline marks it, and builds the client's commands.
// Pure code, no descriptors, so that it can be fed anything at all.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serial/modem_control.h"

namespace mkq {

namespace telnet {
inline constexpr std::uint8_t IAC = 255;
inline constexpr std::uint8_t DONT = 254;
inline constexpr std::uint8_t DO = 253;
inline constexpr std::uint8_t WONT = 252;
inline constexpr std::uint8_t WILL = 251;
inline constexpr std::uint8_t SB = 250;
inline constexpr std::uint8_t SE = 240;

inline constexpr std::uint8_t OPTION_BINARY = 0;
inline constexpr std::uint8_t OPTION_ECHO = 1;
inline constexpr std::uint8_t OPTION_SGA = 3;
inline constexpr std::uint8_t OPTION_COM_PORT = 44;

// Com Port Control commands as the client sends them; the server answers
// with the same number plus 100.
inline constexpr std::uint8_t SET_BAUDRATE = 1;
inline constexpr std::uint8_t SET_DATASIZE = 2;
inline constexpr std::uint8_t SET_PARITY = 3;
inline constexpr std::uint8_t SET_STOPSIZE = 4;
inline constexpr std::uint8_t SET_CONTROL = 5;
inline constexpr std::uint8_t NOTIFY_LINESTATE = 6;
inline constexpr std::uint8_t NOTIFY_MODEMSTATE = 7;
inline constexpr std::uint8_t FLOWCONTROL_SUSPEND = 8;
inline constexpr std::uint8_t FLOWCONTROL_RESUME = 9;
inline constexpr std::uint8_t SET_LINESTATE_MASK = 10;
inline constexpr std::uint8_t SET_MODEMSTATE_MASK = 11;
inline constexpr std::uint8_t PURGE_DATA = 12;
inline constexpr std::uint8_t SERVER_OFFSET = 100;

// SET-PARITY values.
inline constexpr std::uint8_t PARITY_NONE = 1;
inline constexpr std::uint8_t PARITY_ODD = 2;
inline constexpr std::uint8_t PARITY_EVEN = 3;
inline constexpr std::uint8_t PARITY_MARK = 4;
inline constexpr std::uint8_t PARITY_SPACE = 5;

inline constexpr std::uint8_t CONTROL_NO_FLOW = 1;
inline constexpr std::uint8_t CONTROL_DTR_ON = 8;
inline constexpr std::uint8_t CONTROL_DTR_OFF = 9;
inline constexpr std::uint8_t CONTROL_RTS_ON = 11;
inline constexpr std::uint8_t CONTROL_RTS_OFF = 12;

inline constexpr std::uint8_t LINE_BREAK = 16;
inline constexpr std::uint8_t LINE_FRAMING = 8;
inline constexpr std::uint8_t LINE_PARITY = 4;
inline constexpr std::uint8_t LINE_OVERRUN = 2;
inline constexpr std::uint8_t LINE_FAULTS = LINE_BREAK | LINE_FRAMING | LINE_PARITY | LINE_OVERRUN;

inline constexpr std::uint8_t MODEM_CD = 128;
inline constexpr std::uint8_t MODEM_DSR = 32;
inline constexpr std::uint8_t MODEM_CTS = 16;
inline constexpr std::uint8_t MODEM_DELTA_DSR = 2;

inline constexpr std::uint8_t PURGE_BOTH = 3;
}  // namespace telnet

// The client's side of the line set-up, as bytes ready for the socket.
struct LineSetup {
  std::uint32_t speed = 9600;
  std::uint8_t dataBits = 8;
  std::uint8_t parity = telnet::PARITY_NONE;
  std::uint8_t stopBits = 1;  // 1 one, 2 two
  bool rts = false;
};

// Everything the client says when the connection is made: the options it
// wants, then the line settings, DTR on and RTS as given, the masks and a purge.
std::string openingCommands(const LineSetup& setup);
// SET-CONTROL for DTR and RTS, both in one string.
std::string modemLineCommands(ModemControl lines);
// Data bytes as Telnet carries them: 255 doubled.
void appendData(std::string& out, const std::uint8_t* bytes, std::size_t count);

struct ModemLines {
  bool dsr = false;
  bool cts = false;
  bool carrier = false;
};

class TelnetDecoder {
 public:
  // The longest sub-negotiation kept; a Com Port Control one is at most a few
  // bytes. Longer ones are dropped whole.
  static constexpr std::size_t kMaxSubnegotiation = 64;
  // A sub-negotiation that has not ended after this many bytes never will:
  // the server is given up rather than let it swallow the data for ever.
  static constexpr std::size_t kMaxSubnegotiationSpan = 4096;
  // Notes kept for the trace between two takeNotes(); later ones are counted.
  static constexpr std::size_t kMaxNotes = 16;

  // Decodes server bytes. Data goes to `data` as the line discipline marks
  // it (a data 255 as FF FF, a line fault as FF 00 00), answers the client
  // owes the server go to `replies`. Data grows by at most the 3 bytes of a
  // fault mark over what was fed; replies are bounded per connection.
  void feed(const std::uint8_t* bytes, std::size_t count, std::string& data, std::string& replies);

  // The modem lines of the last NOTIFY-MODEMSTATE; nullopt before the first.
  std::optional<ModemLines> modemLines() const { return modemLines_; }
  // A sub-negotiation ran past kMaxSubnegotiationSpan: nothing after it can be trusted.
  bool broken() const { return broken_; }
  // What the server answered or noticed since the last call, one line each.
  std::vector<std::string> takeNotes();

 private:
  enum class State { data, command, option, subOption, subData, subCommand };

  void takeSubnegotiationByte(std::uint8_t byte, std::string& data, std::string& replies);
  void keepSubnegotiationByte(std::uint8_t byte);
  void takeCommand(std::uint8_t command, std::string& replies);
  void takeOption(std::uint8_t option, std::string& replies);
  void endSubnegotiation(std::string& data);
  void takeComPortAnswer(std::string& data);
  void note(std::string text);

  State state_ = State::data;
  std::uint8_t verb_ = 0;  // WILL, WONT, DO or DONT awaiting its option
  std::uint8_t subOption_ = 0;
  std::array<std::uint8_t, kMaxSubnegotiation> sub_{};
  std::size_t subLength_ = 0;
  std::size_t subSpan_ = 0;
  bool subTooLong_ = false;

  // Negotiation per option: at most one state change each way, so that no
  // stream of requests can make the client answer without end.
  std::bitset<256> serverOn_;       // options the server does
  std::bitset<256> clientOn_;       // options the client does
  std::bitset<256> serverSettled_;  // the server's side will not change again
  std::bitset<256> clientSettled_;

  std::optional<ModemLines> modemLines_;
  std::uint8_t lastLineState_ = 0;
  bool broken_ = false;
  std::vector<std::string> notes_;
  std::size_t notesLeftOut_ = 0;
};

}  // namespace mkq
