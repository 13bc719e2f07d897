#pragma once
// The places the user chose during this run: the answers of the open and save dialogs and the
// files dropped on a window. The path policy lets the pages read and write these (a chosen
// folder with everything below it, a chosen file by itself) besides the mounted volumes and the
// app's own folders; nothing is kept across runs, so a path a page remembers from an earlier
// run needs the user's choice again.
//
// Paths are kept resolved (links followed), so a later check compares real paths: a chosen
// file that does not exist yet (a save dialog's answer) is kept as its nearest existing folder,
// resolved, and the names below it.
#include <string>
#include <vector>

namespace fc::chosen {

// Records one chosen path: an existing folder counts with everything below it, anything else
// as that one file. Relative paths and paths with a NUL byte, "." or ".." are ignored.
void record(const std::string& path);

// Records the paths of a dialog's answer: a text, an array of texts, or null (nothing).
template <typename Json>
void record_answer(const Json& answer) {
  if (answer.is_string()) record(answer.template get<std::string>());
  if (answer.is_array())
    for (const auto& v : answer)
      if (v.is_string()) record(v.template get<std::string>());
}

// Whether the resolved path `target`, whose folder resolves to `resolved_parent`, was chosen:
// it is a chosen file, or it or its folder is a chosen folder or lies below one.
bool covers_file(const std::string& target, const std::string& resolved_parent);

// Whether the resolved folder `dir` is a chosen folder or lies below one.
bool covers_dir(const std::string& dir);

// Forgets every choice (tests).
void forget_all();

}  // namespace fc::chosen
