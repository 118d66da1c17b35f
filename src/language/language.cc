#include "language/language.h"

namespace mirrane {

Language& TheLanguage() {
  static Language language;
  return language;
}

}  // namespace mirrane
