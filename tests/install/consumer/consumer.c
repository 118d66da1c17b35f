/* A host of the installed library, in C: it finds the headers and the library where the package
 * says, and the library it loads is the version of the headers. */
#include <stdio.h>

#include <mirrane/mirrane.h>

int main(void) {
  const char* text;
  if (CDExtractionGetVersion() != MIRRANE_VERSION_NUMBER) {
    fprintf(stderr, "library %d, headers %d\n", CDExtractionGetVersion(), MIRRANE_VERSION_NUMBER);
    return 1;
  }
  if (CDExtractionInitLibrary(1, 0) != MIRRANE_OK) return 2;
  text = CDExtractionGetErrorStringA(MIRRANE_E_NOT_CONNECTED);
  if (text == NULL || *text == '\0') return 3;
  printf("Mirrane %s: %s\n", MIRRANE_VERSION_STRING, text);
  CDExtractionCleanupLibrary();
  return 0;
}
