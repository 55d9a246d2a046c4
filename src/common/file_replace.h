// Replacing a file's whole content so that a crash never leaves half of
// it: the bytes go to a new file in the same directory, reach the disk,
// and are renamed into place.
#pragma once

#include <string>
#include <string_view>

namespace mkq {

// Puts `bytes` in place of the file at `path` (made with the usual
// permissions when it is new). A path that names no regular file (a pipe,
// /dev/stdout) is written to as it is, as nothing can be renamed over it;
// a symbolic link has its target replaced. Returns an empty text, or why
// the file could not be written, the old content then left untouched.
std::string replaceFile(const std::string& path, std::string_view bytes);

}  // namespace mkq
