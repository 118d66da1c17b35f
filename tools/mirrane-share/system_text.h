// The tool's texts where they meet the system and the library. On Windows the tool's texts are
// UTF-8 and reach the system and the library as wide text (the W functions, wide console
// output), so that any file name works; elsewhere they are in the terminal's character set and
// go to the A functions as they are.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "mirrane/mirrane.h"

namespace mirrane::share {

std::filesystem::path PathOf(const std::string& text);
std::string TextOf(const std::filesystem::path& path);
// A wide text of the library; a character the terminal cannot show appears as '?'.
std::string TextOf(const wchar_t* text);

// The environment variable `name`; false when it is not set.
bool GetEnvironment(const char* name, std::string* value);
// Removes `name` from the environment, so that no program started later sees it.
void ClearEnvironment(const char* name);

// Writes `text` to stdout or stderr as it is; on a Windows console as wide text.
void Write(std::FILE* stream, const std::string& text);
// printf into Write.
void Say(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The library's functions that take or give text.
std::string LibraryMessage(int code);
std::string EntryName(RedirectableObject* entry);
RedirectableObject* CreateImage(const std::string& path, int kind);
// An image entry read as `format` ("auto", "raw", "qcow2", ...); null for a name the library
// does not know.
RedirectableObject* CreateImageWithFormat(const std::string& path, int kind,
                                          const std::string& format);
int WriteImage(RedirectableObject* entry, const std::string& output, int blockLimit,
               MirraneCopyProgress progress, void* user);
int ChangeImage(ExtractionContext* context, const std::string& path);
int EstablishConnection(ExtractionContext* context, const std::string& host, int port, bool secure,
                        const std::string& user, const std::string& password, int virtualDrive,
                        RedirectableObject* entry, bool write, MirraneWindow target);
std::string CertificateProblemText(ExtractionContext* context);

}  // namespace mirrane::share
