// libcurl is opened on first use; see lazy_curl.cpp.
#pragma once

namespace shell {

// Opens libcurl on a thread of its own and returns at once. Called first
// thing at start-up, so the loading overlaps the work before the window
// backend loads, while the process has few threads: opened later, during the
// first update check, it competes with the engine's own start.
void preload_curl();

}  // namespace shell
