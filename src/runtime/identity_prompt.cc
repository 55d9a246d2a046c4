#include "runtime/identity_prompt.h"

#include <cerrno>
#include <csignal>

#include <unistd.h>

#include "common/program_name.h"
#include "common/verdict.h"
#include "common/visible_bytes.h"
#include "common/write_all.h"

namespace mkq {
namespace {

// A line longer than this is no label.
constexpr std::size_t kMostAnswerBytes = 1024;

volatile std::sig_atomic_t askingStopped = 0;

extern "C" void stopAsking(int signal) { askingStopped = signal; }

// SIGINT, SIGTERM and SIGHUP end the asking: a read they interrupt
// returns, and the program ends by the way it always takes, with nothing
// opened yet. What the signals did before is given back.
class AskingSignals {
 public:
  AskingSignals() {
    askingStopped = 0;
    struct sigaction stop {};
    stop.sa_handler = stopAsking;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = 0;  // no restart: the read returns with EINTR
    for (std::size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &stop, &old_[i]);
  }
  ~AskingSignals() {
    for (std::size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }
  AskingSignals(const AskingSignals&) = delete;
  AskingSignals& operator=(const AskingSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  static constexpr std::size_t kCount = std::size(kSignals);
  struct sigaction old_[kCount] {};
};

enum class Read { line, ended, stopped };

// One line from standard input, a byte at a time so that nothing after its
// line end is taken from the terminal.
Read readAnswer(std::string& line) {
  line.clear();
  for (;;) {
    char byte = 0;
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (askingStopped != 0) return Read::stopped;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return line.empty() ? Read::ended : Read::line;
    if (byte == '\n') return Read::line;
    if (line.size() <= kMostAnswerBytes) line += byte;
  }
}

// The answer without the blanks and the CR a scanner or a terminal may
// put around it.
std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

// Why an answer cannot be a key's value as it stands, or an empty text.
std::string answerRefused(const std::string& answer, const std::string& key) {
  if (answer.size() > kMostAnswerBytes)
    return "that is longer than " + std::to_string(kMostAnswerBytes) + " bytes";
  for (unsigned char c : answer)
    if (c < 0x20 || c == 0x7F) return "a " + key + " holds no control characters";
  return {};
}

void say(const std::string& text) { writeAll(STDERR_FILENO, text); }

void askFor(const MissingKey& missing, const std::vector<std::string>& devices) {
  say("unit " + std::to_string(missing.unit) + " (" + visibleText(devices.at(missing.unit - 1)) + ") " +
      missing.key + ": ");
}

void sayInputEnded(const MissingKey& missing) {
  say("\n" + std::string(kProgramName) + ": the input ended before unit " + std::to_string(missing.unit) +
      " had its " + missing.key + "\n");
}

void sayOnceMore(const std::string& refused) {
  say(std::string(kProgramName) + ": " + refused + "; once more\n");
}

}  // namespace

bool canAskOnTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1; }

std::string missingKeysText(const UnitIdentities& identities, const std::vector<std::string>& devices) {
  const MissingKey& first = identities.missing.front();
  const std::string unit = std::to_string(first.unit);
  std::string text = "unit " + unit + " (" + visibleText(devices.at(first.unit - 1)) + ") has no " +
                     first.key + ", which the plan requires: give it with --unit " + unit + ":" + first.key +
                     "=VALUE";
  if (identities.missing.size() > 1)
    text += " (" + std::to_string(identities.missing.size() - 1) + " more key" +
            (identities.missing.size() > 2 ? "s" : "") + " missing)";
  return text + ", or run on a terminal to be asked";
}

int askForMissingKeys(UnitIdentities& identities, const std::vector<std::string>& devices) {
  AskingSignals signals;
  for (const MissingKey& missing : identities.missing) {
    for (;;) {
      askFor(missing, devices);
      std::string line;
      const Read read = readAnswer(line);
      if (read == Read::stopped) {
        say("\n");
        return kExitSignalBase + askingStopped;
      }
      if (read == Read::ended) {
        sayInputEnded(missing);
        return kExitUsage;
      }
      const std::string answer = trimmed(line);
      if (answer.empty()) continue;
      std::string refused = answerRefused(answer, missing.key);
      if (refused.empty()) refused = identities.refused(missing.unit, missing.key, answer);
      if (refused.empty()) {
        identities.give(missing.unit, missing.key, answer);
        break;
      }
      sayOnceMore(refused);
    }
  }
  identities.missing.clear();
  return 0;
}

}  // namespace mkq
