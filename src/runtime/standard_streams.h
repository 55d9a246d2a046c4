// Standard input, output and error as the program may rely on them: open.
#pragma once

namespace mkq {

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that
// a closed stream behaves as one redirected to the null device and nothing
// the program opens later (the port, the trace) can land on it and take
// its place. Runs before anything else is opened.
void openClosedStandardStreams() noexcept;

}  // namespace mkq
