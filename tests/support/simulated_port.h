// A serial port that tests drive in place of a device: DSR, CTS and carrier
// under test control, DTR and RTS recorded, line faults and hang-ups
// injected, and every byte recorded with the channel time it started on the
// line. Its line sends from its own buffer at line speed, as a driver does.
// As a device server's port it reports each change of DSR in the received
// data, and its line sends what it is given whatever DSR does.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "serial/channel_clock.h"
#include "serial/serial_port.h"

namespace mkq {

class SimulatedPort final : public SerialPort {
 public:
  using Millis = ChannelClock::Millis;
  struct SentByte {
    std::uint8_t value;
    Millis startedAt;
  };
  struct ModemLines {
    bool dtr;
    bool rts;
    friend bool operator==(const ModemLines&, const ModemLines&) = default;
  };

  enum class Kind { localModemLines, deviceServer };

  explicit SimulatedPort(const ChannelClock& clock, Kind kind = Kind::localModemLines);
  ~SimulatedPort() override;

  // DSR from channel time `at` on (now when not given).
  void setDsr(bool on);
  void setDsrAt(Millis at, bool on);
  void setCts(bool on);
  void setCarrier(bool on);

  // The unit's bytes, arriving as the line discipline passes them on.
  void receive(std::string_view bytes);
  void receiveWithFramingFault(std::uint8_t byte);
  void receiveBreak();
  void overrun();  // bytes lost in the hardware: only the driver's count shows it
  void hangUp();
  // A unit faster than the line: `reply` arrives the moment `byte` is
  // handed to the port, before it could have crossed the wire.
  void answerWhenSent(std::uint8_t byte, std::string reply);

  std::vector<SentByte> sent() const;
  std::string sentBytes() const;
  ModemLines lines() const;
  // Every setting of DTR and RTS, in order, from the start.
  std::vector<ModemLines> lineHistory() const;
  bool isOpen() const;
  bool dsrAt(Millis at) const;

  // The seam.
  void open(const ChannelSettings& settings) override;
  void close() noexcept override;
  int pollFd() const override { return readEnd_.get(); }
  ReadOutcome read(std::uint8_t* into, std::size_t room, std::size_t& got) override;
  std::optional<std::size_t> write(const std::uint8_t* bytes, std::size_t count) override;
  std::size_t outputPending() override;
  void waitUntilSent() override;
  bool hasModemLines() const override { return true; }
  bool remoteLine() const override { return kind_ == Kind::deviceServer; }
  void setModemLines(ModemControl lines) override;
  ModemStatus modemStatus() override;
  std::optional<LineFaultCounts> faultCounts() override;
  ReleaseInHandler releaseInHandler() const override { return {}; }

 private:
  void feed(std::string_view raw);
  void reportDsrChange();

  const ChannelClock& clock_;
  const Kind kind_;
  std::vector<std::thread> reporters_;  // a device server's reports of DSR changes still to come
  bool afterFf_ = false;                // a read ended inside a mark
  mutable std::mutex mutex_;
  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  bool open_ = false;
  Millis characterTime_{1000.0 * 10 / 9600};
  std::map<double, bool> dsrChanges_;  // channel ms -> DSR from then on
  bool cts_ = false;
  bool carrier_ = false;
  LineFaultCounts counts_;
  std::vector<SentByte> sent_;
  Millis lineFreeAt_{0};
  ModemLines lines_{false, false};
  std::vector<ModemLines> history_;
  std::map<std::uint8_t, std::string> answers_;
};

}  // namespace mkq
