#include "ui/entry_labels.h"

#include <algorithm>

namespace mirrane::ui {
namespace {

bool IsSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// The path's parts from the file name backwards: "C:\x\a\disc.iso" -> disc.iso, a, x, C:.
std::vector<std::wstring> PartsFromTheEnd(const std::wstring& path) {
  std::vector<std::wstring> parts;
  std::wstring part;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (IsSeparator(*it)) {
      if (!part.empty()) parts.push_back(std::wstring(part.rbegin(), part.rend()));
      part.clear();
    } else {
      part.push_back(*it);
    }
  }
  if (!part.empty()) parts.push_back(std::wstring(part.rbegin(), part.rend()));
  return parts;
}

// The last `depth` folders of `parts` (which start with the file name), joined with '\'.
std::wstring Folders(const std::vector<std::wstring>& parts, std::size_t depth) {
  std::wstring text;
  const std::size_t available = parts.size() > 0 ? parts.size() - 1 : 0;
  depth = std::min(depth, available);
  for (std::size_t i = depth; i >= 1; --i) {
    if (!text.empty()) text += L'\\';
    text += parts[i];
  }
  return text;
}

}  // namespace

std::vector<std::wstring> ImageLabels(const std::vector<std::wstring>& paths,
                                      const std::vector<std::wstring>& otherNames) {
  std::vector<std::vector<std::wstring>> parts;
  parts.reserve(paths.size());
  for (const std::wstring& path : paths) parts.push_back(PartsFromTheEnd(path));
  std::vector<std::wstring> labels(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::wstring name = parts[i].empty() ? paths[i] : parts[i][0];
    // The other paths of this name (a path listed twice is the same file, not a collision).
    std::vector<std::size_t> rivals;
    for (std::size_t j = 0; j < paths.size(); ++j) {
      if (j != i && paths[j] != paths[i] && !parts[j].empty() && parts[j][0] == name) {
        rivals.push_back(j);
      }
    }
    const bool namesADrive =
        std::find(otherNames.begin(), otherNames.end(), name) != otherNames.end();
    if (rivals.empty() && !namesADrive) {
      labels[i] = name;
      continue;
    }
    // The fewest folders that no rival shares; at least one.
    std::size_t depth = 1;
    const std::size_t deepest = parts[i].size() > 1 ? parts[i].size() - 1 : 1;
    for (; depth < deepest; ++depth) {
      const std::wstring mine = Folders(parts[i], depth);
      bool shared = false;
      for (std::size_t j : rivals) shared = shared || Folders(parts[j], depth) == mine;
      if (!shared) break;
    }
    const std::wstring folders = Folders(parts[i], depth);
    labels[i] = folders.empty() ? name : name + L" (" + folders + L")";
  }
  return labels;
}

std::wstring MiddleEllipsis(const std::wstring& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  if (limit < 5) return text.substr(0, limit);
  const std::size_t kept = limit - 3;
  const std::size_t tail = kept / 2;
  const std::size_t head = kept - tail;
  return text.substr(0, head) + L"..." + text.substr(text.size() - tail);
}

}  // namespace mirrane::ui
