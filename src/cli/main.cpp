// The one place that knows both the command line and the daemon: `tovalo
// start` in the foreground becomes the daemon, everything else is a client.
#include "cli/cli.h"
#include "daemon/server.h"

int main(int argc, char** argv) { return tovalo::main(argc, argv, &tovalo::daemon::serve); }
