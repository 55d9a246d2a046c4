#include "console/terminfo.h"

#include <cerrno>

#include <curses.h>
#include <term.h>

#include "console/resource_shortage.h"

namespace mkq {
namespace {

// tputs hands its bytes to a plain function one at a time: this is where
// they go while one call runs. One thread draws, so one target will do.
std::string* putTarget = nullptr;

extern "C" int appendToTarget(int byte) {
  try {
    putTarget->push_back(static_cast<char>(byte));
  } catch (...) {
    return EOF;  // no room: the byte is lost like a failed write
  }
  return byte;
}

void put(const char* bytes, std::string& out) {
  putTarget = &out;
  tputs(bytes, 1, appendToTarget);
  putTarget = nullptr;
}

// A failed read tells no shortage apart from a missing entry by itself:
// the shortage is the one that leaves no descriptor or memory.
TerminfoLoad setupTerminfo(const char* term, int fd) {
  int error = 0;  // terminfo's own: 0 no entry, -1 no database
  errno = 0;
  if (setupterm(term, fd, &error) == OK) return TerminfoLoad::loaded;
  if (errno == ENOMEM || !descriptorAvailable()) return TerminfoLoad::starved;
  return TerminfoLoad::unknown;
}

}  // namespace

bool loadTerminfo(const char* term, int fd) { return setupTerminfo(term, fd) == TerminfoLoad::loaded; }

TerminfoLoad readTerminfo(const char* term, int fd) { return setupTerminfo(term, fd); }

std::string terminfoString(const char* name) {
  if (cur_term == nullptr) return {};
  char* value = tigetstr(name);
  // terminfo says "not a string capability" with the pointer (char*) -1.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return {};
  return value;
}

bool terminfoFlag(const char* name) { return cur_term != nullptr && tigetflag(name) > 0; }

std::optional<bool> terminfoEntryHas(const char* term, int fd, const char* name) {
  std::optional<std::vector<std::string>> value =
      terminfoEntryStrings(term, fd, std::span<const char* const>(&name, 1));
  if (!value) return std::nullopt;
  return !value->front().empty();
}

std::optional<std::vector<std::string>> terminfoEntryStrings(const char* term, int fd,
                                                             std::span<const char* const> names) {
  // setupterm makes the new entry the current one; the previous one is put
  // back and the new one freed, so the screen's entry is left as it was.
  TERMINAL* previous = cur_term;
  if (setupTerminfo(term, fd) != TerminfoLoad::loaded) {
    set_curterm(previous);
    return std::nullopt;
  }
  TERMINAL* mine = cur_term;
  std::vector<std::string> values;
  values.reserve(names.size());
  for (const char* name : names) values.push_back(terminfoString(name));
  set_curterm(previous);
  del_curterm(mine);
  return values;
}

void terminfoPut(const std::string& cap, std::string& out) {
  if (!cap.empty()) put(cap.c_str(), out);
}

void terminfoPutExpanded(const std::string& cap, int first, int second, std::string& out) {
  const char* expanded = tiparm(cap.c_str(), first, second);
  if (expanded != nullptr) put(expanded, out);
}

}  // namespace mkq
