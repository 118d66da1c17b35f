// The command-line host reaching past the public API by a relative path: refused.
#include "../../src/api/context.h"
