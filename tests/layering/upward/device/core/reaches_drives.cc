// The device core reaching into the library's drive layer, which it may not use: refused.
#include "drives/opened_drive.h"
