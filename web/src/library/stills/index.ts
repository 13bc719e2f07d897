// Plugs the stills views into the library: the settings page's "Stills" rows, the
// capture panel and the still viewer routes, the drive page's Snapshot and Generate stills
// buttons, and the sync and first-stills questions with the sweep's activity strip (a root of
// its own beside the page, so they show whatever the route).
import { createElement, Fragment } from "react";
import { createRoot } from "react-dom/client";
import { registerStillsRows } from "../settings/slots";
import { registerView } from "../frame/views";
import { registerDriveHeaderButton } from "../drive/slots";
import { StillsRows } from "./StillsRows";
import { ActivityStrip } from "./ActivityStrip";
import { SyncQuestionDialog } from "./SyncQuestion";
import { CapturePanel, FirstStillsDialog, GenerateStillsButton, SnapshotButton } from "./CaptureViews";
import { StillViewerRoute } from "./StillViewer";
import { registerLibraryStillViewer } from "./viewerHost";
import { registerFileStillsSection } from "../files/slots";
import { FileStillsSection } from "./FileStills";

export function registerStillsViews(): void {
  registerStillsRows(StillsRows);
  registerFileStillsSection(FileStillsSection);
  registerView("previews", CapturePanel);
  registerView("stills", StillViewerRoute);
  registerDriveHeaderButton("snapshot", SnapshotButton);
  registerDriveHeaderButton("generate-stills", GenerateStillsButton);
  if (typeof document === "undefined") return;
  registerLibraryStillViewer();
  const host = document.createElement("div");
  host.id = "fc-sync-question";
  document.body.appendChild(host);
  createRoot(host).render(
    createElement(Fragment, null, createElement(SyncQuestionDialog), createElement(FirstStillsDialog), createElement(ActivityStrip)),
  );
}

export { StillLightbox, type FileStillsProps, type LightboxItem } from "./FileStills";
