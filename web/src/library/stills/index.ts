// Plugs the stills rows into the settings page, and the sync question and the sweep's activity
// strip into the library window (a root of its own beside the page, so they show whatever the route).
import { createElement, Fragment } from "react";
import { createRoot } from "react-dom/client";
import { registerStillsRows } from "../settings/slots";
import { StillsRows } from "./StillsRows";
import { ActivityStrip } from "./ActivityStrip";
import { SyncQuestionDialog } from "./SyncQuestion";

export function registerStillsViews(): void {
  registerStillsRows(StillsRows);
  if (typeof document === "undefined") return;
  const host = document.createElement("div");
  host.id = "fc-sync-question";
  document.body.appendChild(host);
  createRoot(host).render(createElement(Fragment, null, createElement(SyncQuestionDialog), createElement(ActivityStrip)));
}
