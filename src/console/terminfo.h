// The thin seam to terminfo (libtinfo), kept apart because its header
// defines a macro for every capability name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mkq {

enum class TerminfoLoad {
  loaded,
  unknown,  // terminfo has no entry of that name, or no database
  starved,  // the entry could not be read: no descriptor or memory left for it
};

// Loads the entry of `term` for the terminal on `fd`; false when there is none.
bool loadTerminfo(const char* term, int fd);
// The same, telling a missing entry from one that could not be read.
TerminfoLoad readTerminfo(const char* term, int fd);
// A string capability of the loaded entry, or empty when it has none.
std::string terminfoString(const char* name);
// A boolean capability of the loaded entry (am, xenl); false when none is loaded.
bool terminfoFlag(const char* name);
// Whether the entry of `term` has the string capability `name`, looked up in
// an entry of its own so that the loaded one stays; nullopt when terminfo
// has no entry of that name.
std::optional<bool> terminfoEntryHas(const char* term, int fd, const char* name);
// The string capabilities `names` of the entry of `term` (nullptr: the one
// TERM names), also from an entry of their own: one string for each name,
// empty where the entry has none; nullopt when terminfo has no such entry.
std::optional<std::vector<std::string>> terminfoEntryStrings(const char* term, int fd,
                                                             std::span<const char* const> names);

// Appends a string of the loaded entry to `out` as the terminal is to get
// it: its padding ($<5> and the like) turned by terminfo's own output into
// the delay or the pad bytes that the entry and the line's speed call for.
void terminfoPut(const std::string& cap, std::string& out);
// The same for a string with one or two parameters, expanded first.
void terminfoPutExpanded(const std::string& cap, int first, int second, std::string& out);

}  // namespace mkq
