// The library's texts come from one resource module: a chosen language module, or the library's
// own module while none is chosen.
#ifndef MIRRANE_LANGUAGE_LANGUAGE_H_
#define MIRRANE_LANGUAGE_LANGUAGE_H_

#include "platform/module.h"

namespace mirrane {

class Language {
 public:
  Language() = default;
  virtual ~Language() = default;

  // The language module when one is loaded, else `fallback`.
  platform::ModuleHandle GetResourceModule(platform::ModuleHandle fallback) const {
    return languageModule_ ? languageModule_ : fallback;
  }

 private:
  platform::ModuleHandle languageModule_ = nullptr;
};

// The library-wide instance.
Language& TheLanguage();

// The language resource handle: where every string resource is loaded from.
inline platform::ModuleHandle ResourceModule() {
  return TheLanguage().GetResourceModule(platform::OwnModule());
}

}  // namespace mirrane

#endif  // MIRRANE_LANGUAGE_LANGUAGE_H_
