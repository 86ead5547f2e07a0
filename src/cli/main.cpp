#include "base/platform.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  // Before anything opens descriptors: macOS starts a process with 256.
  kelvo::base::raiseOpenFileLimit();
  return kelvo::cli::run(kelvo::cli::Args(argv + 1, argv + argc));
}
