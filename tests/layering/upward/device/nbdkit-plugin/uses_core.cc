// The NBD export using the device core below it: allowed, never reported.
#include "device/core/device.h"
