#include "console/terminal_type.h"

#include <array>
#include <optional>
#include <vector>

#include <unistd.h>

#include "console/terminal.h"
#include "console/terminfo.h"

namespace mkq {

std::string unusableConsoleTerminal(const char* term) {
  if (term == nullptr || *term == '\0') return {};
  if (!consoleRoutesOfProcess().outputIsConsole) return {};
  static constexpr std::array<const char*, 4> kNames = {"cup", "csr", "dl1", "il1"};
  std::optional<std::vector<std::string>> entry = terminfoEntryStrings(term, STDOUT_FILENO, kNames);
  if (!entry) return {};
  const std::vector<std::string>& has = *entry;
  const std::string type = std::string("the terminal type \"") + term + "\"";
  const std::string remedy =
      "; set TERM to the type of this terminal (for instance TERM=vt100) or redirect standard output";
  if (has[0].empty()) return type + " cannot place the cursor" + remedy;
  // The rows above the last one scroll while the last keeps what it shows:
  // that takes a scrolling region, or deleting and inserting lines.
  if (has[1].empty() && (has[2].empty() || has[3].empty()))
    return type + " can neither scroll part of the screen nor insert and delete lines" + remedy;
  return {};
}

}  // namespace mkq
