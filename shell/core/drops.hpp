#pragma once
// Files dragged onto a window. The windowing system hands a drop over as a text/uri-list; the
// page hears three events of its own window:
//   "window://drag-over"  {position: {x, y}}        files are being dragged over the window
//   "window://drag-leave" null                       they left it, or the drag ended without a drop
//   "window://drag-drop"  {paths: [...], position}   they were dropped; local paths, in order
// Only file URIs of this machine become paths (no host, or "localhost"); anything else in the
// list is left out, and a drop without any local path is heard as a leave.
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/models.hpp"

namespace fc::shell {

class Host;

inline constexpr const char* kDragOverEvent = "window://drag-over";
inline constexpr const char* kDragLeaveEvent = "window://drag-leave";
inline constexpr const char* kDragDropEvent = "window://drag-drop";

// The local paths a text/uri-list names (RFC 2483: one URI a line, CR LF or LF, "#" comment
// lines): "file:///a%20b" and "file://localhost/a%20b" give "/a b". A URI of another scheme or
// host, one that is not absolute once decoded, or one whose decoding holds a NUL, a bad escape
// or a "." / ".." component is left out.
std::vector<std::string> paths_from_uri_list(std::string_view text);

void emit_drag_over(Host& host, const std::string& window, double x, double y);
void emit_drag_leave(Host& host, const std::string& window);
// Emits the drop with the list's local paths; with none, a leave. Answers the paths sent. The
// paths count as chosen by the user (common/chosen_paths.hpp).
std::vector<std::string> emit_drop(Host& host, const std::string& window, std::string_view uri_list, double x,
                                   double y);

// The application menu as a window's menu bar shows it where the desktop has no menu of the
// platform's own: the items the application made (those with an id) and the separators between
// them; the platform's predefined items (about, services, hide, ...) are left out, and so are
// separators at either end or in a row and submenus left empty.
Menu menu_bar_of(const Menu& menu);

}  // namespace fc::shell
