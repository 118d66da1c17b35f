// A bottom-layer header that reaches up: the layering check must refuse it.
#include "api/context.h"
