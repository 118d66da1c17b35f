// What the main dialog's lists show for an entry: image files that share a name are told apart
// by their folders, and a name too long for its place keeps its start and its end.
#ifndef MIRRANE_UI_ENTRY_LABELS_H_
#define MIRRANE_UI_ENTRY_LABELS_H_

#include <cstddef>
#include <string>
#include <vector>

namespace mirrane::ui {

// One label per path, in order: the file's name, followed by as much of its folder as tells it
// apart from every other path of the same name ("disc.iso (a)", "disc.iso (x\a)"). A name that
// no other path shares, or that is listed in `otherNames` (the drives), stays bare unless it
// collides. Paths use '\\' or '/' as separators; the same path twice gets the same label.
std::vector<std::wstring> ImageLabels(const std::vector<std::wstring>& paths,
                                      const std::vector<std::wstring>& otherNames = {});

// `text` cut in its middle to at most `limit` characters: its start, "...", its end. Unchanged
// when it fits; a limit below 5 keeps the start alone.
std::wstring MiddleEllipsis(const std::wstring& text, std::size_t limit);

}  // namespace mirrane::ui

#endif  // MIRRANE_UI_ENTRY_LABELS_H_
