// Arbitrary bytes as a cycle log, seeded with runs of every format: the
// report reads them line by line without a crash, and each line it cannot
// use, or each object a run lacks or has twice, is named in printable text
// only; the page is made of whatever was read, and holds no byte the log
// could make act.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "report/cycle_log_reader.h"
#include "report/log_digest.h"
#include "report/report_page.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  mkq::report::CycleLogReader reader(in);
  mkq::report::LogDigest digest;
  std::size_t lines = 0;
  while (reader.next()) {
    if (reader.lineNumber() <= lines) std::abort();  // every line once, in order
    lines = reader.lineNumber();
    for (const mkq::report::LogProblem& problem : reader.problems())
      for (unsigned char c : problem.message)
        if (c < 0x20 || c >= 0x7F) std::abort();
    for (const mkq::report::LogProblem& problem : reader.problems()) digest.add(problem);
    if (reader.hasRecord()) digest.add(reader.record());
  }
  digest.finish();
  for (const std::string& said : digest.contradictions())
    for (unsigned char c : said)
      if (c < 0x20 || c >= 0x7F) std::abort();
  const std::string page = mkq::report::reportPage(digest, "fuzz.jsonl");
  for (unsigned char c : page)
    if (c < 0x20 && c != '\n') std::abort();  // the log's control bytes show as glyphs or codes
  if (page.find("</html>") == std::string::npos) std::abort();
  return 0;
}
