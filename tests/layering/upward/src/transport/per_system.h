// A core-layer header that tells the systems apart itself: the layering check must refuse it.
#ifndef _WIN32
#endif
