// A system's own subfolder may test _WIN32: the layering check must accept it.
#ifdef _WIN32
#endif
