/*
 * Prints the shareable drives, or the facts of one image, as a table or as JSON. The image branch
 * needs the entry opened before its facts can be learned, stops at the first step that fails and
 * returns the status left by it.
 */
#include "list_command.h"

#include <vector>

#include "drive_list.h"
#include "entry.h"
#include "exit_status.h"
#include "system_text.h"

namespace mirrane::share {
namespace {

int ListImage(const Options& options) {
  Entry entry;
  int status = 0;
  MirraneImageFacts facts{};
  if (!OpenEntry(options, &entry, &status) || !LearnImage(entry, false, &facts, &status)) {
    return status;
  }
  Write(stdout, options.json ? ImageJson(entry.name(), facts) : ImageTable(entry.name(), facts));
  return exit_status::kSuccess;
}

}  // namespace

int List(const Options& options) {
  if (!options.image.empty()) return ListImage(options);
  const std::vector<DriveRow> rows = ListDrives();
  Write(stdout, options.json ? DriveJson(rows) : DriveTable(rows));
  return exit_status::kSuccess;
}

}  // namespace mirrane::share
