#pragma once
// The video bridge's cache controls. The bridge keeps opened media assets and frame
// generators keyed by file path; these functions let go of them so a volume can be ejected.
// Both are safe to call from any thread and never fail.
#include <string_view>

extern "C" {
// Empties both caches (assets and frame generators).
void fc_av_purge(void);
// Drops every cached entry whose path is `folder` or lies below it, comparing whole path
// components ("/Volumes/A" covers "/Volumes/A/x.mov", not "/Volumes/AB/x.mov"). A null or
// empty folder does nothing. `folder` is NUL-terminated UTF-8.
void fc_av_purge_prefix(const char* folder);
}

namespace fc::av {

// The rule fc_av_purge_prefix applies to each cached path: equal to `folder`, or beginning
// with `folder` followed by "/" (a trailing "/" on `folder` is allowed).
bool path_in_folder(std::string_view path, std::string_view folder);

}  // namespace fc::av
