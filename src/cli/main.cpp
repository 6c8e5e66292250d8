// The one place that knows both the command line and the daemon: `tovalo
// start` in the foreground becomes the daemon, everything else is a client.
#include "cli/cli.h"
#include "daemon/server.h"

#ifdef TVL_STATIC_EXE
// Linked statically, tovalo cannot load a shared object (one built for
// another C library breaks it). The one call to dlopen linked in is in
// ICU's plug-in loader, which nothing in ICU's archives calls; the link
// sends that call here (--wrap), so that the C library's dlopen, whose
// every static use the linker announces, is named by no one.
extern "C" void* __wrap_dlopen(const char*, int) { return nullptr; }
#endif

int main(int argc, char** argv) { return tovalo::main(argc, argv, &tovalo::daemon::serve); }
