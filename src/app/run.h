#pragma once

namespace ferryhold {

// Starts the host and runs the event loop; the process ends from inside it.
[[noreturn]] void run();

}  // namespace ferryhold
