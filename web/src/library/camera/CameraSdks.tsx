// The acknowledgements section "Camera SDKs in this build": asks the agent once which camera
// kits this build carries and lists them, or says that it carries none.
import { useEffect, useState } from "react";
import { invoke } from "../../shared/shell/ipc";
import "./camera.css";
import { registerAcknowledgementSection } from "../settings/slots";
import { CAMERA_SDK_NOTICE, NO_CAMERA_SDKS, cameraSdkRows, filterCameraSdkRows, type CameraSdkRow } from "./sdkRows";

export const CAMERA_SDKS_TITLE = "Camera SDKs in this build";

export function CameraSdks({ filter }: { filter: string }) {
  const [rows, setRows] = useState<CameraSdkRow[] | null>(null);
  useEffect(() => {
    let live = true;
    invoke<unknown>("compiled_vendor_backends").then(
      (answer) => live && setRows(cameraSdkRows(answer)),
      () => live && setRows([]),
    );
    return () => {
      live = false;
    };
  }, []);
  if (rows === null) return null;
  if (rows.length === 0) return <p className="ack-camera-none">{NO_CAMERA_SDKS}</p>;
  return (
    <section className="ack-camera" data-testid="camera-sdks">
      <h3>{CAMERA_SDKS_TITLE}</h3>
      <ul>
        {filterCameraSdkRows(rows, filter).map((r) => (
          <li key={r.feature} data-feature={r.feature}>
            <div>
              {r.name}
              <small className="ack-muted"> · {r.vendor}</small>
            </div>
            <div>{r.purpose}</div>
            {r.notice && <div>{r.notice}</div>}
          </li>
        ))}
      </ul>
      <p className="ack-notice">{CAMERA_SDK_NOTICE}</p>
    </section>
  );
}

export function registerCameraSdkSection(): void {
  registerAcknowledgementSection({ title: CAMERA_SDKS_TITLE, component: CameraSdks, ownHeading: true });
}
