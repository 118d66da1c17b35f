// libmirrane.so: the exported functions live in src/api and are linked in whole; the library
// needs no entry point of its own on POSIX systems.
