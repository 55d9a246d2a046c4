// What a test reads back: a file's exact bytes, and how often a text holds
// a needle.
#pragma once

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

namespace mkq::testing {

// The file's bytes as they are; empty when it cannot be read.
inline std::string contentOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// How often `needle` stands in `text`, occurrences not overlapping.
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++count;
  return count;
}

}  // namespace mkq::testing
