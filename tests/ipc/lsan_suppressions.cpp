// The PDF libraries' process-lifetime allocations are excused in this test program.
#include "support/pdf_library_leaks.h"
