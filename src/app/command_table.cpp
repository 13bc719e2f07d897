/*
 * Holds one fixed list that pairs each command name with the kind it runs as, main or background.
 * The list carries no functions: those are bound to names elsewhere, as the FC_COMMANDS block in
 * core_commands.cpp does for five of these names. The two places are joined only by the spelling
 * of the name, so a renamed command has to change in both. Names are grouped by subject under
 * short headings, and no name appears twice. Nothing alters the list after it is built.
 */
#include "app/dispatcher.hpp"

namespace fc::app {

namespace {
// One-letter names keep several entries on a line. They sit in the unnamed namespace, so they
// cannot clash with an M or B in another source file.
constexpr CommandKind M = CommandKind::Main;
constexpr CommandKind B = CommandKind::Background;
}  // namespace

// The table is built on the first call and shared by later ones. Initialisation of a
// function-local static is thread-safe in C++, so first calls from two threads still build it
// once. It also works when called while other files' globals are still being constructed.
const std::vector<CommandInfo>& command_table() {
  static const std::vector<CommandInfo> table = {
      // shell and command surface
      {"dev_hash_delay", M}, {"dev_log", M}, {"notification_permission", M}, {"quit_app", M},
      {"request_notification_permission", M},
      {"hide_popover", M}, {"set_popover_pinned", M}, {"set_tray_dot", M}, {"set_tray_icon", M},
      {"set_tray_progress", M}, {"show_popover", B},
      {"library_on_screen", M}, {"library_pong", M}, {"open_library", M}, {"open_space_map_local", M},
      {"recycle_library", M},
      {"focused_window", M}, {"idle_seconds", M}, {"post_notification", M}, {"power_assert_begin", M},
      {"power_assert_end", M}, {"system_accent_color", M}, {"tray_preview", M},
      // drives and volumes
      {"detect_drives", B}, {"detect_local_drive", M}, {"host_name", M}, {"volumes_root", M},
      {"eject_drive", B}, {"watch_volumes", B},
      // snapshots and verification
      {"read_tree_now", B}, {"snapshot_and_hash", B}, {"deep_verify", B},
      {"cancel_backup_copy", M}, {"cancel_snapshot", M},
      {"find_mhl_files", B}, {"verify_mhl", B},
      {"dataless_paths", B}, {"read_binary_file", M}, {"read_manifest_file", M}, {"read_text_file", M},
      {"stat_file", B}, {"write_binary_file", M}, {"write_text_file", M},
      {"queue_adopt_owner", M}, {"queue_delete", M}, {"queue_get", M}, {"queue_list", M},
      {"queue_mark_attempt", M}, {"queue_push", M},
      // backup copy
      {"copy_backup_files", B},
      {"read_reorganise_journals", B}, {"remove_copy_leftovers", B}, {"reorganise_copy", B},
      {"restore_damaged_file", B},
      {"backup_copy_preflight", B}, {"backup_dest_free_bytes", B}, {"backup_dest_space", B},
      {"plan_backup_span", B}, {"sample_read_rate", B},
      // stills library store
      {"delink_thumb_store", B}, {"finish_partial_capture", B}, {"list_all_captures_meta", B},
      {"list_drive_captures", B}, {"partial_capture", B}, {"prune_drive_captures", B},
      {"read_master_preview", B}, {"read_thumb", M}, {"read_thumb_hires", B}, {"read_thumb_slate", M},
      {"read_thumbs_webp_batch", B}, {"relink_thumb_store", M}, {"relocate_thumb_store", B},
      {"store_cloud_frames", B}, {"thumb_file_path", B}, {"thumb_store_status", B},
      // stills and clip metadata
      {"cancel_thumbnails", M}, {"clip_timeline", B}, {"decode_frame_preview", B}, {"ensure_ffmpeg", B},
      {"ensure_ffprobe", B}, {"export_still", B}, {"find_master_still", B}, {"generate_thumbnails", B},
      {"probe_clip_meta", B}, {"set_poster_frame", B}, {"thumbnails_cancelled", M},
      // camera formats and looks
      {"builtin_luts", M}, {"compiled_vendor_backends", M}, {"find_cdl_files", B}, {"import_lut", B},
      {"map_snapshot", B}, {"remove_lut_file", B},
      // local scans, tree cache and catalogues
      {"analyze_and_save", B}, {"file_type_icons", M}, {"list_local_scans", M}, {"load_local_scan", B},
      {"local_scan_folder", B}, {"neofinder_library", B}, {"neofinder_parse", B},
      {"neofinder_summaries", B}, {"neofinder_write_thumbs", B}, {"search_local_scan", B},
      {"tree_cache_clear", B}, {"tree_cache_folder", B}, {"tree_cache_has", B}, {"tree_cache_read", B},
      {"tree_cache_search", B}, {"tree_cache_view", B}, {"tree_cache_write", B},
      {"tree_cache_write_gzip", B},
      {"volume_used_bytes", M},
      // labels
      {"dymo_print", B}, {"dymo_status", B}, {"print_label", B}, {"probe_label_printer", B},
      // account and maintenance
      {"dismiss_panic_marker", M}, {"login_item_enabled", B}, {"oauth_listen", M}, {"pending_crash", B},
      {"perform_uninstall", B}, {"report_context", B}, {"set_login_item", B}, {"uninstall_survey", B},
  };
  // Callers get a reference to the static itself, not a copy, so it stays valid until the
  // program's statics are destroyed.
  return table;
}

}  // namespace fc::app
