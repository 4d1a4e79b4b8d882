#include "shell/facilities/updater/updater_transport.hpp"
#include "src/lib/startup.hpp"

int main(int argc, char** argv) {
  // Before the single-instance check, which would hand the helper over.
  if (shell::is_https_helper(argc, argv)) return shell::https_helper_main(argc, argv);
  korvo::run();
}
