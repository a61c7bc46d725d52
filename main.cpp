// qvsync: the synchronisation daemon.
#include "mac/Sources/ProcessEntry.h"

int main(int argc, char** argv) { return ProcessMain(argc, argv); }

#ifdef __SANITIZE_ADDRESS__
// Under the sanitizers: their runtime (GCC 12's) misreads the thread-local
// blocks of libraries loaded with dlopen, those of the graphical module's
// toolkit, and its leak check at the end crashes on them ("Tracer caught
// signal 11"); it keeps out of them. The executable exports this for the
// runtime (cmake/graphical_module_symbols.py).
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
