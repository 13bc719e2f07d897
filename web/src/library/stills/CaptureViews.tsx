// The drive page's "Snapshot" and "Generate stills" buttons, the first-stills question and the
// capture panel ("Thumbnails & Color").
import { useEffect, useMemo, useRef, useState } from "react";
import { emit } from "../../shared/shell";
import { AgentEvent, LocalEvent, onLocal } from "../../shared/frame/events";
import { onStorageKey } from "../../shared/frame/storage";
import { collectClips } from "../../shared/capture/clips";
import { defaultGroup, normaliseGroups, type LookGroup } from "../../shared/capture/groups";
import {
  clearFirstStillsPrompt,
  driveStillsList,
  FIRST_STILLS_KEY,
  loadPlan,
  OFF_PRESET,
  PER_DRIVE_PRESET,
  readFirstStillsPrompt,
  savePlan,
  setDriveStills,
  setSlateCostAck,
  slateCostFactor,
  slateNeedsAsk,
  storageForecast,
  writeFirstStillsPrompt,
  type FirstStillsPrompt,
} from "../../shared/capture/plans";
import { navigate } from "../frame/router";
import type { ViewProps } from "../frame/views";
import type { DrivePageProps } from "../drive/slots";
import { useCaptures, useDrive, useDriveTree, useUserId } from "./data";
import { GroupEditor } from "./GroupEditor";
import { LookPreview } from "./LookPreview";
import { fetchLatestScan } from "../drive/data";
import { defaultLookups, isFirstStillsDecision } from "../../shared/capture/first";
import { Button, Checkbox, Dialog } from "../../shared/ui";

export function SnapshotButton({ record, mount }: DrivePageProps) {
  const userId = useUserId();
  const checking = useRef(false);
  const onClick = async () => {
    if (checking.current) return;
    checking.current = true;
    // The popover's drive task asks the same way: no hosted scan, none waiting in the offline
    // queue, no local capture. A lookup that fails snapshots without asking.
    const first = await isFirstStillsDecision(
      record.id,
      defaultLookups(async (id) => ((await fetchLatestScan(id)) ? 1 : 0)),
    ).finally(() => (checking.current = false));
    if (first) {
      writeFirstStillsPrompt({ driveId: record.id, driveName: record.label || mount?.name || "this drive" });
      return;
    }
    const on = userId ? driveStillsList(userId).includes(record.id) : false;
    void emit(AgentEvent.requestScan, { driveId: record.id, deep: false, thumbnails: on ? PER_DRIVE_PRESET : OFF_PRESET });
  };
  return (
    <Button variant="primary" disabled={!mount} onClick={() => void onClick()}>
      Snapshot
    </Button>
  );
}

export function GenerateStillsButton({ record, mount }: DrivePageProps) {
  return (
    <Button
      disabled={!mount}
      title="Capture still thumbnails for this drive’s clips"
      onClick={() => navigate(["drive", record.id, "previews"])}
    >
      Generate stills
    </Button>
  );
}

export function FirstStillsDialog() {
  const userId = useUserId();
  const [prompt, setPrompt] = useState<FirstStillsPrompt | null>(() => readFirstStillsPrompt());
  const [grab, setGrab] = useState(true);
  useEffect(() => {
    const pick = () => {
      const p = readFirstStillsPrompt();
      setPrompt((old) => {
        if (p && old?.driveId !== p.driveId) setGrab(true);
        return p;
      });
    };
    const offs = [onLocal(LocalEvent.firstStillsPrompt, pick), onStorageKey(FIRST_STILLS_KEY, pick)];
    window.addEventListener("focus", pick);
    return () => {
      offs.forEach((f) => f());
      window.removeEventListener("focus", pick);
    };
  }, []);
  if (!prompt) return null;
  const close = () => {
    clearFirstStillsPrompt();
    setPrompt(null);
  };
  const go = () => {
    if (userId) setDriveStills(userId, prompt.driveId, grab);
    close();
    void emit(AgentEvent.requestScan, { driveId: prompt.driveId, deep: false, thumbnails: grab ? PER_DRIVE_PRESET : OFF_PRESET });
  };
  return (
    <Dialog
      open
      onOpenChange={(o) => !o && close()}
      title={"Snapshot " + prompt.driveName}
      footer={
        <>
          <Button onClick={close}>Cancel</Button>
          <Button variant="primary" onClick={go}>
            Snapshot
          </Button>
        </>
      }
    >
      <Checkbox label="Grab a still from each clip" checked={grab} onChange={(e) => setGrab(e.target.checked)} />
    </Dialog>
  );
}

const TIERS: [string, string, string][] = [
  ["720p", "720p", "1280 px on the long edge"],
  ["1080p", "1080p", "1920 px on the long edge"],
  ["4k", "4K", "3840 px on the long edge"],
  ["full", "Full", "The clip's native resolution"],
];

export function CapturePanel({ route }: ViewProps) {
  const driveId = route.driveId ?? "";
  const { loading, record, mount } = useDrive(driveId);
  const { loading: treeLoading, tree } = useDriveTree(driveId);
  const captures = useCaptures(driveId) ?? [];
  const [frames, setFrames] = useState(1);
  const [slate, setSlate] = useState(false);
  const [tier, setTier] = useState("1080p");
  const [replace, setReplace] = useState(false);
  const [groups, setGroups] = useState<LookGroup[]>(() => normaliseGroups(loadPlan(driveId) ?? [{ ...defaultGroup(), squeeze: "auto" }]));
  const [editing, setEditing] = useState(() => groups.length - 1);
  const [ask, setAsk] = useState<{ factor: number; dontAsk: boolean } | null>(null);
  const clips = useMemo(() => collectClips(tree, { skipProxies: true }).clips, [tree]);
  if (loading || treeLoading)
    return (
      <section className="lib-view" data-testid="view-previews">
        <p>Loading…</p>
      </section>
    );
  if (!record)
    return (
      <section className="lib-view" data-testid="view-previews">
        <p className="lib-empty">That drive isn’t in your library anymore.</p>
      </section>
    );
  const changeGroups = (g: LookGroup[]) => {
    setGroups(g);
    savePlan(driveId, g);
  };
  const def = groups[groups.length - 1];
  const slateOn = () => {
    const factor = slateCostFactor(clips, frames);
    if (slateNeedsAsk(factor)) setAsk({ factor, dontAsk: false });
    else setSlate(true);
  };
  const start = () => {
    const anamorphic = !def?.squeeze || def.squeeze === "off" ? "auto" : def.squeeze;
    void emit(AgentEvent.requestScan, {
      driveId,
      deep: false,
      thumbnails: {
        enabled: true,
        framesPerClip: frames,
        replace,
        groups,
        hiresTier: tier,
        anamorphic,
        detectSlate: slate,
      },
    });
    navigate(["drive", driveId]);
  };
  const forecast = tree ? storageForecast(clips, frames, tier) : null;
  return (
    <section className="lib-view lib-capture-panel" data-testid="view-previews">
      <h1 className="lib-view-title">Thumbnails & Color</h1>
      <div role="group" aria-label="Frames per clip">
        Frames per clip{" "}
        {[1, 3, 5].map((n) => (
          <button key={n} type="button" aria-pressed={frames === n} onClick={() => setFrames(n)}>
            {n}
          </button>
        ))}
      </div>
      <div role="group" aria-label="Slate">
        Slate
        <button type="button" aria-pressed={!slate} onClick={() => setSlate(false)}>
          Off
        </button>
        <button type="button" aria-pressed={slate} onClick={slateOn}>
          On
        </button>
      </div>
      <div role="group" aria-label="Still size">
        Still size{" "}
        {TIERS.map(([v, label, title]) => (
          <button key={v} type="button" title={title} aria-pressed={tier === v} onClick={() => setTier(v)}>
            {label}
          </button>
        ))}
      </div>
      {captures.length > 0 && (
        <label title="Re-decodes every clip. Hand-picked hero frames are kept. Leave off to add previews for new files only.">
          <input type="checkbox" checked={replace} onChange={(e) => setReplace(e.target.checked)} /> Regenerate all clips
        </label>
      )}
      <GroupEditor
        groups={groups}
        clips={clips}
        editing={Math.min(editing, groups.length - 1)}
        onEdit={setEditing}
        onChange={changeGroups}
      />
      {tree && (
        <LookPreview
          driveId={driveId}
          mount={mount?.mount_point ?? null}
          clips={clips}
          groups={groups}
          editing={Math.min(editing, groups.length - 1)}
          captures={captures}
        />
      )}
      <p data-testid="storage-forecast">
        {forecast ? forecast.text : "Storage forecast & look preview appear after this drive’s first snapshot."}
      </p>
      {forecast?.warn && <p className="warn">That’s a lot. Consider a lower tier or an external thumbnail store.</p>}
      <div className="lib-actions">
        <button type="button" onClick={() => navigate(["drive", driveId])}>
          Cancel
        </button>
        <button type="button" className="primary" onClick={start}>
          Start
        </button>
      </div>
      {ask && (
        <Dialog
          open
          onOpenChange={(o) => !o && setAsk(null)}
          title="Slate detection makes this slower"
          footer={
            <>
              <Button onClick={() => setAsk(null)}>Cancel</Button>
              <Button
                variant="primary"
                onClick={() => {
                  setSlateCostAck(ask.dontAsk);
                  setAsk(null);
                  setSlate(true);
                }}
              >
                Turn on
              </Button>
            </>
          }
        >
          <p>
            Looking for a clapperboard reads the head of every video clip. This capture will take roughly {ask.factor.toFixed(1)}× longer on
            this drive. Photos are unaffected.
          </p>
          <Checkbox label="Don't ask again" checked={ask.dontAsk} onChange={(e) => setAsk({ ...ask, dontAsk: e.target.checked })} />
        </Dialog>
      )}
    </section>
  );
}
