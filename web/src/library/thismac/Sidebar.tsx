// The sidebar's "This Mac" entry (after "Drives"), found again after each local scan and on
// record or custody changes, and the prefetch of the newest scan once the window is seen.
import { useEffect, useState } from "react";
import { listen } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { type DetectedDrive, detectThisMac, thisMacVolumeKey } from "../../shared/localscan";
import { buildHash } from "../frame/router";
import { useRoute } from "../frame/useRoute";
import { prefetchLatest } from "./cache";
import { Laptop } from "lucide-react";
import { useRailHold } from "../frame/views";
import { RailEntry } from "../frame/RailEntry";

function whenSeen(work: () => void): () => void {
  if (document.visibilityState === "visible" || document.hasFocus()) {
    work();
    return () => {};
  }
  const once = () => {
    if (document.visibilityState !== "visible" && !document.hasFocus()) return;
    off();
    work();
  };
  const off = () => {
    document.removeEventListener("visibilitychange", once);
    window.removeEventListener("focus", once);
  };
  document.addEventListener("visibilitychange", once);
  window.addEventListener("focus", once);
  return off;
}

export function ThisMacEntry() {
  // undefined until the agent has answered: the entry's place is kept meanwhile, so the items
  // below it do not move when it arrives.
  const [record, setRecord] = useState<DetectedDrive | null | undefined>(undefined);
  const route = useRoute();
  useEffect(() => {
    let alive = true;
    let stopSeen = () => {};
    const load = async () => {
      const r = await detectThisMac();
      if (!alive) return;
      setRecord(r);
      if (!r) return;
      stopSeen();
      stopSeen = whenSeen(() => void prefetchLatest(thisMacVolumeKey(r)));
    };
    void load();
    const offs: (() => void)[] = [];
    for (const ev of [AgentEvent.localScanDone, AgentEvent.recordsChanged, AgentEvent.custodyChanged])
      listen(ev, () => void load()).then(
        (off) => (alive ? offs.push(() => void off()) : void off()),
        () => {},
      );
    return () => {
      alive = false;
      stopSeen();
      for (const o of offs) o();
    };
  }, []);
  useRailHold(record === undefined);
  if (record === undefined) return <div className="lib-rail-item lib-rail-pending" aria-hidden="true" />;
  if (!record) return null;
  const hash = buildHash(["local", thisMacVolumeKey(record)], { path: record.mount_point });
  return (
    <a href={hash} className={"lib-rail-item" + (route.view === "local" ? " active" : "")} data-testid="rail-thismac">
      <RailEntry icon={Laptop} label="This Mac" />
    </a>
  );
}
