#pragma once

namespace ferryhold {

// Reads the command line, starts the host and runs the event loop; the process
// ends from inside it.
[[noreturn]] void run(int argc, char** argv);

}  // namespace ferryhold
