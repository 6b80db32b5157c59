// Compiles the installed header on its own, with nothing included before it.
#include <dovrel_searchandnotifysdk.h>
