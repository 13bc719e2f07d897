// Plugs the stills rows into the settings page and the sync question into the library window
// (a root of its own beside the page, so it shows whatever the route).
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { registerStillsRows } from "../settings/slots";
import { StillsRows } from "./StillsRows";
import { SyncQuestionDialog } from "./SyncQuestion";

export function registerStillsViews(): void {
  registerStillsRows(StillsRows);
  if (typeof document === "undefined") return;
  const host = document.createElement("div");
  host.id = "fc-sync-question";
  document.body.appendChild(host);
  createRoot(host).render(createElement(SyncQuestionDialog));
}
