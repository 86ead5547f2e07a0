#include "cli/cli.h"

int main(int argc, char** argv) { return kelvo::cli::run(kelvo::cli::Args(argv + 1, argv + argc)); }
