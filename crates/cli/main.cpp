#include "cli/cli.h"

int main(int argc, char** argv) { return tovalo::main(argc, argv); }
