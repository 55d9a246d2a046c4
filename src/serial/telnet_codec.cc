#include "serial/telnet_codec.h"

#include "serial/fault_marks.h"

namespace mkq {

using namespace telnet;

namespace {

void appendCommand(std::string& out, std::uint8_t verb, std::uint8_t option) {
  out += static_cast<char>(IAC);
  out += static_cast<char>(verb);
  out += static_cast<char>(option);
}

// IAC SB COM-PORT-OPTION command value... IAC SE, a 255 in the value doubled.
void appendComPort(std::string& out, std::uint8_t command, std::initializer_list<std::uint8_t> value) {
  out += static_cast<char>(IAC);
  out += static_cast<char>(SB);
  out += static_cast<char>(OPTION_COM_PORT);
  out += static_cast<char>(command);
  for (std::uint8_t byte : value) {
    out += static_cast<char>(byte);
    if (byte == IAC) out += static_cast<char>(IAC);
  }
  out += static_cast<char>(IAC);
  out += static_cast<char>(SE);
}

// The options this client takes on each side; everything else is refused.
bool wantedOnServer(std::uint8_t option) { return option == OPTION_BINARY || option == OPTION_SGA; }
bool wantedOnClient(std::uint8_t option) {
  return option == OPTION_BINARY || option == OPTION_SGA || option == OPTION_COM_PORT;
}

const char* parityName(std::uint8_t value) {
  switch (value) {
    case PARITY_NONE:
      return "none";
    case PARITY_ODD:
      return "odd";
    case PARITY_EVEN:
      return "even";
    case PARITY_MARK:
      return "mark";
    case PARITY_SPACE:
      return "space";
    default:
      return "unknown";
  }
}

// A one-value setting as the server says it is now in force.
std::string settingText(std::uint8_t setting, std::uint8_t value) {
  switch (setting) {
    case SET_DATASIZE:
      return "data bits " + std::to_string(value);
    case SET_PARITY:
      return std::string("parity ") + parityName(value);
    case SET_STOPSIZE:
      return "stop bits " + std::to_string(value);
    default:
      return "control " + std::to_string(value);
  }
}

}  // namespace

std::string openingCommands(const LineSetup& setup) {
  std::string out;
  // Eight-bit data without Telnet's line-end rules, and no go-aheads, both
  // ways; the server's echo is refused when it offers it.
  appendCommand(out, WILL, OPTION_BINARY);
  appendCommand(out, DO, OPTION_BINARY);
  appendCommand(out, WILL, OPTION_SGA);
  appendCommand(out, DO, OPTION_SGA);
  appendCommand(out, WILL, OPTION_COM_PORT);
  std::uint32_t speed = setup.speed;
  appendComPort(out, SET_BAUDRATE,
                {static_cast<std::uint8_t>(speed >> 24), static_cast<std::uint8_t>(speed >> 16),
                 static_cast<std::uint8_t>(speed >> 8), static_cast<std::uint8_t>(speed)});
  appendComPort(out, SET_DATASIZE, {setup.dataBits});
  appendComPort(out, SET_PARITY, {setup.parity});
  appendComPort(out, SET_STOPSIZE, {setup.stopBits});
  appendComPort(out, SET_CONTROL, {CONTROL_NO_FLOW});
  out += modemLineCommands({.dtr = true, .rts = setup.rts});
  // Faults that spoil received data, and DSR with its change bit: a server
  // forwards a change only when both are in the mask.
  appendComPort(out, SET_LINESTATE_MASK, {LINE_FAULTS});
  appendComPort(out, SET_MODEMSTATE_MASK, {static_cast<std::uint8_t>(MODEM_DSR | MODEM_DELTA_DSR)});
  // Only bytes that arrive from now on are ever delivered.
  appendComPort(out, PURGE_DATA, {PURGE_BOTH});
  return out;
}

std::string modemLineCommands(ModemControl lines) {
  std::string out;
  appendComPort(out, SET_CONTROL, {lines.dtr ? CONTROL_DTR_ON : CONTROL_DTR_OFF});
  appendComPort(out, SET_CONTROL, {lines.rts ? CONTROL_RTS_ON : CONTROL_RTS_OFF});
  return out;
}

void appendData(std::string& out, const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    out += static_cast<char>(bytes[i]);
    if (bytes[i] == IAC) out += static_cast<char>(IAC);
  }
}

void TelnetDecoder::feed(const std::uint8_t* bytes, std::size_t count, std::string& data,
                         std::string& replies) {
  for (std::size_t i = 0; i < count && !broken_; ++i) {
    std::uint8_t byte = bytes[i];
    switch (state_) {
      case State::data:
        if (byte == IAC) {
          state_ = State::command;
        } else {
          data += static_cast<char>(byte);
        }
        break;
      case State::command:
        takeCommand(byte, replies);
        if (byte == IAC) data += faultmark::kDataFf;  // a data 255, marked as the line discipline does
        break;
      case State::option:
        takeOption(byte, replies);
        state_ = State::data;
        break;
      case State::subOption:
        subOption_ = byte;
        subLength_ = 0;
        subSpan_ = 1;
        subTooLong_ = false;
        state_ = State::subData;
        break;
      case State::subData:
      case State::subCommand:
        takeSubnegotiationByte(byte, data, replies);
        break;
    }
  }
}

// A byte of a sub-negotiation's value, or of the IAC SE that ends it.
void TelnetDecoder::takeSubnegotiationByte(std::uint8_t byte, std::string& data, std::string& replies) {
  if (++subSpan_ > kMaxSubnegotiationSpan) {
    broken_ = true;
    note("sub-negotiation without end: connection given up");
    return;
  }
  if (state_ == State::subData) {
    if (byte == IAC) {
      state_ = State::subCommand;
    } else {
      keepSubnegotiationByte(byte);
    }
    return;
  }
  // After an IAC: SE ends it, a second IAC is a value 255, anything else is
  // a command that cuts it short.
  if (byte == SE) {
    endSubnegotiation(data);
    state_ = State::data;
  } else if (byte == IAC) {
    state_ = State::subData;
    keepSubnegotiationByte(byte);
  } else {
    note("sub-negotiation cut short by a command: dropped");
    takeCommand(byte, replies);
  }
}

void TelnetDecoder::keepSubnegotiationByte(std::uint8_t byte) {
  if (subLength_ < sub_.size()) {
    sub_[subLength_++] = byte;
  } else {
    subTooLong_ = true;
  }
}

void TelnetDecoder::takeCommand(std::uint8_t command, std::string&) {
  state_ = State::data;
  if (command == IAC) return;
  if (command == WILL || command == WONT || command == DO || command == DONT) {
    verb_ = command;
    state_ = State::option;
  } else if (command == SB) {
    state_ = State::subOption;
  }
  // Anything else (no-operation, go-ahead, data mark, a stray SE) carries
  // nothing for a serial line.
}

// Each side of each option changes state at most once after the first word
// on it, so a stream of requests gets a bounded number of answers.
void TelnetDecoder::takeOption(std::uint8_t option, std::string& replies) {
  bool aboutServer = verb_ == WILL || verb_ == WONT;
  bool enable = verb_ == WILL || verb_ == DO;
  std::bitset<256>& on = aboutServer ? serverOn_ : clientOn_;
  std::bitset<256>& settled = aboutServer ? serverSettled_ : clientSettled_;
  bool wanted = aboutServer ? wantedOnServer(option) : wantedOnClient(option);
  std::uint8_t refuse = aboutServer ? DONT : WONT;

  if (enable) {
    if (settled[option]) return;
    settled[option] = true;
    if (wanted) {
      on[option] = true;  // the client asked first, so this is the answer: nothing to say
    } else {
      appendCommand(replies, refuse, option);
      if (option == OPTION_ECHO) note("server offered echo: refused");
    }
    return;
  }
  // A refusal of what the client asked for needs no answer; one that ends
  // what was on is acknowledged.
  settled[option] = true;
  if (!on[option]) return;
  on[option] = false;
  appendCommand(replies, refuse, option);
  if (option == OPTION_COM_PORT) note("server refused the com port option");
}

void TelnetDecoder::endSubnegotiation(std::string& data) {
  if (subOption_ != OPTION_COM_PORT) return;
  if (subTooLong_) {
    note("sub-negotiation longer than " + std::to_string(kMaxSubnegotiation) + " bytes: dropped");
    return;
  }
  if (subLength_ == 0) return;
  takeComPortAnswer(data);
}

void TelnetDecoder::takeComPortAnswer(std::string& data) {
  std::uint8_t command = sub_[0];
  std::size_t values = subLength_ - 1;
  std::uint8_t value = values > 0 ? sub_[1] : 0;
  switch (command) {
    case SERVER_OFFSET + NOTIFY_LINESTATE:
      if (values == 0) break;
      // A fault spoils the data around it: marked as the line discipline
      // marks a byte received with a framing fault or as a break.
      if (value & LINE_FAULTS) data += faultmark::kFault;
      if (value != lastLineState_) note("server: line state " + std::to_string(value));
      lastLineState_ = value;
      return;
    case SERVER_OFFSET + NOTIFY_MODEMSTATE: {
      if (values == 0) break;
      ModemLines lines{(value & MODEM_DSR) != 0, (value & MODEM_CTS) != 0, (value & MODEM_CD) != 0};
      if (!modemLines_ || modemLines_->dsr != lines.dsr)
        note(std::string("server: DSR ") + (lines.dsr ? "on" : "off"));
      modemLines_ = lines;
      return;
    }
    case SERVER_OFFSET + SET_BAUDRATE:
      if (values < 4) break;
      note("server: speed " + std::to_string((std::uint32_t(sub_[1]) << 24) | (std::uint32_t(sub_[2]) << 16) |
                                             (std::uint32_t(sub_[3]) << 8) | sub_[4]));
      return;
    case SERVER_OFFSET + SET_DATASIZE:
    case SERVER_OFFSET + SET_PARITY:
    case SERVER_OFFSET + SET_STOPSIZE:
    case SERVER_OFFSET + SET_CONTROL:
      if (values == 0) break;
      note("server: " + settingText(static_cast<std::uint8_t>(command - SERVER_OFFSET), value));
      return;
    case SERVER_OFFSET + FLOWCONTROL_SUSPEND:
    case SERVER_OFFSET + FLOWCONTROL_RESUME:
      // The channel paces its bytes at line speed already; the server's
      // buffer is the server's matter.
      note(command == SERVER_OFFSET + FLOWCONTROL_SUSPEND ? "server: suspend" : "server: resume");
      return;
    case SERVER_OFFSET + SET_LINESTATE_MASK:
    case SERVER_OFFSET + SET_MODEMSTATE_MASK:
    case SERVER_OFFSET + PURGE_DATA:
      return;
    default:
      break;
  }
  note("server: com port command " + std::to_string(command) + " not understood");
}

void TelnetDecoder::note(std::string text) {
  if (notes_.size() < kMaxNotes) {
    notes_.push_back(std::move(text));
  } else {
    ++notesLeftOut_;
  }
}

std::vector<std::string> TelnetDecoder::takeNotes() {
  std::vector<std::string> notes;
  notes.swap(notes_);
  if (notesLeftOut_ > 0) notes.push_back(std::to_string(notesLeftOut_) + " more notes left out");
  notesLeftOut_ = 0;
  return notes;
}

}  // namespace mkq
