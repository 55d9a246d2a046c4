#include "console/terminal_type.h"

#include <optional>

#include <unistd.h>

#include "console/terminal.h"
#include "console/terminfo.h"

namespace mkq {

std::string unusableConsoleTerminal(const char* term) {
  if (term == nullptr || *term == '\0') return {};
  if (!consoleRoutesOfProcess().outputIsConsole) return {};
  std::optional<bool> placesCursor = terminfoEntryHas(term, STDOUT_FILENO, "cup");
  if (!placesCursor || *placesCursor) return {};
  return std::string("the terminal type \"") + term +
         "\" cannot place the cursor; set TERM to the type of this terminal (for instance "
         "TERM=vt100) or redirect standard output";
}

}  // namespace mkq
