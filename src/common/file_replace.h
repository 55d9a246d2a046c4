// Replacing a file's whole content so that a crash never leaves half of
// it: the bytes go to a new file in the same directory, reach the disk,
// and are renamed into place.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace mkq {

// Writes the new content to `fd`; false, with errno set, when it could not.
using ContentWriter = std::function<bool(int fd)>;

// Puts `bytes` in place of the file at `path`. A new file is made with the
// usual permissions; a file that was there keeps its mode (and, where the
// system lets it, its owner), which the temporary has from the start. A
// path that names no regular file (a pipe, /dev/stdout) is written to as it
// is, as nothing can be renamed over it; a symbolic link stays a link and
// its target, dangling or not, gets the content. A write beyond the
// file-size limit fails (EFBIG) rather than ending the process. Returns an
// empty text, or why the file could not be written, the old content then
// left untouched and no temporary left behind.
std::string replaceFile(const std::string& path, std::string_view bytes);
// The same with the content written by `write`, so that it need not be
// held in memory whole.
std::string replaceFileWith(const std::string& path, const ContentWriter& write);

// The file that replacing `path` writes: a symbolic link's target, followed
// however many links deep, whether it exists or not; else `path` itself.
std::string replacedFile(const std::string& path);

// Why no file can be put in place at `path`, found before anything is
// written: a directory stands there, its directory cannot be written, or a
// name is too long once the temporary's suffix is added; an empty text when
// one can be (or when `path` names something that is written in place).
std::string replaceRefused(const std::string& path);

// Removes the regular file that replacing `path` would have written (a
// link's target, the link kept), so that an old content cannot pass for a
// new one that could not be written; what became of it.
enum class Removal { nothingThere, removed, kept };
Removal removeReplaced(const std::string& path);

}  // namespace mkq
