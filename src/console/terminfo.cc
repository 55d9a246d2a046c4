#include "console/terminfo.h"

#include <curses.h>
#include <term.h>

namespace mkq {

bool loadTerminfo(const char* term, int fd) {
  int error = 0;
  return setupterm(term, fd, &error) == OK;
}

std::string terminfoString(const char* name) {
  char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return {};
  return value;
}

std::string terminfoExpand(const std::string& cap, int first, int second) {
  const char* out = tiparm(cap.c_str(), first, second);
  return out != nullptr ? std::string(out) : std::string();
}

}  // namespace mkq
