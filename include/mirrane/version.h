/*
 * The version of the Mirrane library these headers belong to. CDExtractionGetVersion gives the
 * version of the library that is loaded, in the form of MIRRANE_VERSION_NUMBER, so that a host
 * can compare the two.
 */
#ifndef MIRRANE_VERSION_H_
#define MIRRANE_VERSION_H_

#define MIRRANE_VERSION_MAJOR 1
#define MIRRANE_VERSION_MINOR 5
#define MIRRANE_VERSION_PATCH 0
#define MIRRANE_VERSION_STRING "1.5.0"
/* major * 10000 + minor * 100 + patch */
#define MIRRANE_VERSION_NUMBER \
  (MIRRANE_VERSION_MAJOR * 10000 + MIRRANE_VERSION_MINOR * 100 + MIRRANE_VERSION_PATCH)

#endif /* MIRRANE_VERSION_H_ */
