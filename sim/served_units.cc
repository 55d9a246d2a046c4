#include "served_units.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "common/unique_fd.h"
#include "fatal.h"
#include "pty_line.h"
#include "rfc2217_server.h"

namespace decade_sim {

// One unit, its line and the thread that serves it. The thread waits on the
// unit's own wake pipe too, so that a stop reaches it wherever it waits.
struct ServedUnits::Served {
  Served(const UnitSetup& setup, int number) : unit(setup.unit) {
    const Tracer tracer = setup.trace ? stderrTracer(number) : Tracer();
    if (tracer) unit.setTracer(tracer);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) fatal("pipe");
    wakeRead = mkq::UniqueFd(ends[0]);
    wakeWrite = mkq::UniqueFd(ends[1]);
    if (setup.network.port) {
      networkLine.emplace(setup.network, unit, setup.rate, tracer, wakeRead.get());
      place = networkLine->url();
    } else {
      pty = openPty();
      ptyLine.emplace(pty, unit, setup.rate, tracer, wakeRead.get());
      place = pty.path;
    }
  }
  ~Served() {
    ptyLine.reset();
    if (pty.master >= 0) ::close(pty.master);
    if (pty.slave >= 0) ::close(pty.slave);
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  void serveUntil(const std::atomic<bool>& stopping) {
    while (!stopping.load()) {
      if (ptyLine) {
        ptyLine->serveOnce();
      } else {
        networkLine->serveOnce();
      }
    }
  }

  DecadeUnit unit;
  mkq::UniqueFd wakeRead;
  mkq::UniqueFd wakeWrite;
  Pty pty;
  std::optional<PtyLine> ptyLine;
  std::optional<NetworkLine> networkLine;
  std::string place;
  std::thread thread;
};

ServedUnits::ServedUnits(const std::vector<UnitSetup>& setups) {
  units_.reserve(setups.size());
  for (std::size_t i = 0; i < setups.size(); ++i)
    units_.push_back(std::make_unique<Served>(setups[i], static_cast<int>(i) + 1));
}

ServedUnits::~ServedUnits() { stop(); }

std::vector<std::string> ServedUnits::places() const {
  std::vector<std::string> places;
  places.reserve(units_.size());
  for (const auto& served : units_) places.push_back(served->place);
  return places;
}

void ServedUnits::start() {
  // New threads inherit the mask: the handler then always runs on the
  // caller's thread, which is the one that waits for it.
  sigset_t handled, before;
  sigemptyset(&handled);
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&handled, number);
  pthread_sigmask(SIG_BLOCK, &handled, &before);
  for (auto& served : units_) {
    Served* unit = served.get();
    unit->thread = std::thread([this, unit] { unit->serveUntil(stopping_); });
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void ServedUnits::stop() {
  stopping_.store(true);
  for (auto& served : units_) {
    [[maybe_unused]] auto ignored = ::write(served->wakeWrite.get(), "", 1);
  }
  for (auto& served : units_) {
    if (served->thread.joinable()) served->thread.join();
  }
}

Tracer stderrTracer(std::optional<int> unit) {
  std::string prefix = "decade-sim: ";
  if (unit) prefix += "unit " + std::to_string(*unit) + ": ";
  return [prefix](std::string_view text) {
    // One call, one line: the stream's lock keeps the units' lines whole.
    std::fprintf(stderr, "%s%.*s\n", prefix.c_str(), static_cast<int>(text.size()), text.data());
  };
}

}  // namespace decade_sim
