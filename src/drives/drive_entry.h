// RedirectableObject: an entry of the drive enumeration (or an image entry): a display name, a kind
// code, a device path, and the operation that creates the matching RedirectedObject. The public
// handle type.
#ifndef MIRRANE_DRIVES_DRIVE_ENTRY_H_
#define MIRRANE_DRIVES_DRIVE_ENTRY_H_

#include <cstdint>
#include <memory>
#include <string>

#include "drives/opened_drive.h"

struct RedirectableObject {
 public:
  RedirectableObject(std::wstring wideName, std::int32_t kind, std::wstring devicePath);
  virtual ~RedirectableObject();
  RedirectableObject(const RedirectableObject&) = delete;
  RedirectableObject& operator=(const RedirectableObject&) = delete;

  virtual RedirectableObject* Clone() const = 0;
  virtual std::unique_ptr<mirrane::RedirectedObject> CreateRedirectedObject() const = 0;

  const char* narrowName() const { return narrowName_.get(); }
  const wchar_t* wideName() const { return wideName_.c_str(); }
  std::int32_t kind() const { return kind_; }
  const std::wstring& devicePath() const { return devicePath_; }

 private:
  std::unique_ptr<char[]> narrowName_;  // the wide name in the narrow code page; null when empty
  std::wstring wideName_;
  std::int32_t kind_;
  std::wstring devicePath_;
};

#endif  // MIRRANE_DRIVES_DRIVE_ENTRY_H_
