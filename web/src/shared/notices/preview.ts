// The two sample notices the popover shows while the status item previews its "needs" state.
import type { Notice } from "./kinds";

export const PREVIEW_NOTE = "Preview only. Nothing was sent.";

const base = {
  recipient_id: "preview",
  actor_id: "preview-actor",
  team_id: "preview-team",
  created_at: "2026-01-01T00:00:00Z",
  action_required: true,
  read: false,
};

export function previewNotices(): Notice[] {
  return [
    {
      ...base,
      id: "preview-request",
      drive_id: null,
      type: "connection_request_received",
      message: "preview-connection",
      drive: null,
      actor_profile: { full_name: "Sam Sample", email: "sam@example.com" },
      actor_team_name: "Sample Studio",
    },
    {
      ...base,
      id: "preview-loan",
      drive_id: "preview-drive",
      type: "connection_drive_loaned",
      message: "Sample Studio",
      drive: { label: "Sample Drive", drive_crag_id: "FC-001001" },
      actor_profile: { full_name: "Sam Sample", email: "sam@example.com" },
      actor_team_name: "Sample Studio",
    },
  ];
}
