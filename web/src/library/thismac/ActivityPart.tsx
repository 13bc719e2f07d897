// The This Mac part of the title bar's activity area while a local scan runs: the phase, the
// count, the remaining time against the latest scan's file count, and "Stop".
import { useEffect, useRef, useState } from "react";
import { emit } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { detectThisMac, listScans } from "../../shared/localscan";
import { barFill } from "../../shared/localscan/rules";
import { PhaseEta, formatEta } from "../../shared/run/eta";
import { navigate } from "../frame/router";
import { useLocalScan } from "./scanning";

const nf = new Intl.NumberFormat();

export function ThisMacActivity() {
  const scan = useLocalScan(null);
  const [estimate, setEstimate] = useState<number | null>(null);
  const [left, setLeft] = useState<string | null>(null);
  const eta = useRef(new PhaseEta());
  const key = scan?.volumeKey ?? null;
  useEffect(() => {
    eta.current.reset();
    setEstimate(null);
    setLeft(null);
    if (!key) return;
    let alive = true;
    void listScans(key).then((rows) => alive && setEstimate(rows[0]?.fileCount ?? null));
    return () => {
      alive = false;
    };
  }, [key]);
  useEffect(() => {
    if (!scan || scan.saving) {
      setLeft(null);
      return;
    }
    if (estimate && scan.files < estimate) {
      const s = eta.current.feed("local", scan.files, estimate);
      setLeft(s === null ? null : formatEta(s));
    }
  }, [scan?.files, scan?.saving, estimate]);
  if (!scan) return null;
  const fill = barFill(scan.files, estimate, scan.saving);
  const open = async () => {
    const path = scan.path ?? (await detectThisMac())?.mount_point ?? "";
    navigate(["local", scan.volumeKey], { path });
  };
  return (
    <div
      className="tm-activity"
      data-testid="thismac-activity"
      title="Go to This Mac"
      role="button"
      tabIndex={0}
      onClick={() => void open()}
    >
      <span className="tm-fill" style={{ width: fill === null ? 0 : `${fill}%` }} />
      <span className="tm-spin" aria-hidden="true" />
      <span>{scan.saving ? "Saving…" : "Indexing"}</span>
      <span>This Mac</span>
      {!scan.saving && scan.files > 0 && <span>{nf.format(scan.files)} files</span>}
      {left && <span>{left} left</span>}
      <button
        type="button"
        title="Stop this scan"
        onClick={(e) => {
          e.stopPropagation();
          void emit(AgentEvent.cancelScan, null);
        }}
      >
        Stop
      </button>
    </div>
  );
}
