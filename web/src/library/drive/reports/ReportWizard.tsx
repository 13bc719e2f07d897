// The report wizard: "Report", "Thumbnails" (with a contact sheet) and "Output", then Generate,
// which starts the run and closes the wizard at once; a queued run is told by a notice.
import { useEffect, useMemo, useState } from "react";
import { invoke } from "../../../shared/shell";
import { notifyUser } from "../../../shared/frame/notifier";
import { currentSession } from "../../../shared/hosted/session";
import { collectClips } from "../../../shared/capture/clips";
import { defaultGroup, normaliseGroups, type LookGroup } from "../../../shared/capture/groups";
import { listDriveCaptures, type CaptureIndex } from "../../../shared/stills/store";
import { generateReport, reportLabel, type ReportOptions } from "../../../shared/reports/run";
import { Button, Dialog } from "../../../shared/ui";
import { GroupLook } from "../../stills/LookControls";
import { OneClipLookPreview } from "../../stills/LookPreview";
import type { DrivePageProps } from "../slots";
import { useReportSnapshot } from "./reportData";
import { captureHint, wizardSteps, type WizardStep } from "./reportTexts";

const FRAME_CHOICES = [
  [1, "middle"],
  [3, "first · mid · last"],
  [5, "5 evenly spaced"],
] as const;

function Switch(p: { label: string; note: string; on: boolean; disabled?: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="lib-switch-row">
      <input type="checkbox" role="switch" checked={p.on} disabled={p.disabled} onChange={(e) => p.onChange(e.target.checked)} />
      <span>{p.label}</span>
      <small>{p.note}</small>
    </label>
  );
}

const newest = (list: CaptureIndex[]) =>
  [...list].sort((a, b) => (Date.parse(b.capturedAt ?? "") || 0) - (Date.parse(a.capturedAt ?? "") || 0))[0] ?? null;

async function pickOutputFolder(start: string): Promise<string | null> {
  const chosen = await invoke<string | string[] | null>("plugin:dialog|open", {
    options: { title: "Choose where to save the report", directory: true, multiple: false, defaultPath: start },
  });
  const one = Array.isArray(chosen) ? chosen[0] : chosen;
  return typeof one === "string" && one !== "" ? one : null;
}

export function ReportWizard({ record, mount, onClose }: DrivePageProps & { onClose: () => void }) {
  const snapshot = useReportSnapshot(record.id);
  const [step, setStep] = useState<WizardStep>("Report");
  const [contactSheet, setContactSheet] = useState(true);
  const [notes, setNotes] = useState("");
  const [capture, setCapture] = useState<CaptureIndex | null>(null);
  const [reuse, setReuse] = useState(false);
  const [frames, setFrames] = useState<1 | 3 | 5>(3);
  const [groups, setGroups] = useState<LookGroup[]>([defaultGroup()]);
  const [timecode, setTimecode] = useState(true);
  const [cameraDetail, setCameraDetail] = useState(false);
  const [html, setHtml] = useState(true);
  const [csv, setCsv] = useState(false);
  const [shareOn, setShareOn] = useState(false);
  const [password, setPassword] = useState("");
  const [outputDir, setOutputDir] = useState<string | null>(null);
  const label = reportLabel(record, mount);

  useEffect(() => {
    let live = true;
    void listDriveCaptures(record.id).then(
      (list) => {
        const c = newest(list ?? []);
        if (!live || !c) return;
        setCapture(c);
        setReuse(true);
        setGroups([]);
        const f = Number(c.framesPerClip);
        if (f === 1 || f === 3 || f === 5) setFrames(f);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [record.id]);

  const steps = wizardSteps(contactSheet);
  const at = Math.max(0, steps.indexOf(step));
  const last = at === steps.length - 1;
  const snap = snapshot.data ?? null;
  const canShare = !!snap?.scanId;
  // The clips the contact sheet would be made of, for the look preview.
  const clips = useMemo(() => collectClips(snap?.result.tree).clips, [snap]);
  const group = normaliseGroups(groups).at(-1)!;
  const generateBlocked = shareOn && password === "";

  const generate = async () => {
    if (!snap || !mount) return;
    const session = await currentSession().catch(() => null);
    const o: ReportOptions = {
      record,
      drive: mount,
      result: snap.result,
      username: session?.user?.email ?? null,
      verification: snap.verification,
      mismatchCount: snap.mismatchCount,
      includeContactSheet: contactSheet,
      framesPerClip: frames,
      showTimecode: timecode,
      cameraDetail,
      includeHtml: contactSheet && html,
      includeCsv: csv,
      groups: reuse ? null : normaliseGroups(groups),
      reuseCaptureId: reuse && capture ? capture.captureId : null,
      notes: notes.trim() === "" ? null : notes.trim(),
      share: shareOn && password ? { password, expiresAt: null } : null,
      scanId: snap.scanId,
      outputDir,
    };
    onClose();
    generateReport(o).catch((e: unknown) => {
      if (e && typeof e === "object" && (e as { queued?: boolean }).queued) {
        const text = `Report queued: ${(e as Error).message}`;
        void notifyUser({ level: "routine", tone: "info", title: "Report queued", body: text, toast: text }).catch(() => {});
      }
    });
  };

  const looks = Array.isArray(capture?.luts) ? (capture!.luts as unknown[]).length : 0;
  return (
    <Dialog
      open
      onOpenChange={(o) => !o && onClose()}
      title={
        <>
          <bdi>{label}</bdi> · Create report
        </>
      }
      label={`${label} · Create report`}
      width={600}
      className="lib-report-wizard"
      data-testid="report-wizard"
      footer={
        snap ? (
          <>
            {at === 0 ? <Button onClick={onClose}>Cancel</Button> : <Button onClick={() => setStep(steps[at - 1])}>Back</Button>}
            {last ? (
              <Button variant="primary" disabled={generateBlocked || !mount} onClick={() => void generate()}>
                Generate
              </Button>
            ) : (
              <Button variant="primary" onClick={() => setStep(steps[at + 1])}>
                Next
              </Button>
            )}
          </>
        ) : undefined
      }
    >
      {snapshot.isPending ? (
        <p>Loading snapshot…</p>
      ) : !snap ? (
        <p>No snapshot to report on yet — run one first.</p>
      ) : (
        <>
          <nav className="lib-steps" aria-label="Steps">
            {steps.map((s, i) => (
              <span key={s}>
                {i > 0 && " › "}
                {s === step ? <strong aria-current="step">{s}</strong> : s}
              </span>
            ))}
          </nav>
          {step === "Report" && (
            <section>
              <Switch
                label="Contact sheet"
                note="Thumbnail grid of every clip, appended to the PDF"
                on={contactSheet}
                onChange={setContactSheet}
              />
              <label>
                Notes (optional)
                <textarea
                  rows={3}
                  value={notes}
                  placeholder="e.g. Delivery to insurer, reels A001–A012"
                  onChange={(e) => setNotes(e.target.value)}
                />
              </label>
            </section>
          )}
          {step === "Thumbnails" && (
            <section>
              {capture && (
                <div>
                  <h4>Previews for this drive</h4>
                  <label>
                    <input
                      type="radio"
                      name="stills"
                      checked={reuse}
                      onChange={() => {
                        setReuse(true);
                        setGroups([]);
                      }}
                    />{" "}
                    Reuse existing
                  </label>
                  <label>
                    <input
                      type="radio"
                      name="stills"
                      checked={!reuse}
                      onChange={() => {
                        setReuse(false);
                        setGroups([defaultGroup()]);
                      }}
                    />{" "}
                    Regenerate all
                  </label>
                  <p className="lib-note">
                    {captureHint(
                      {
                        framesPerClip: Number(capture.framesPerClip) || 1,
                        clipCount: capture.clips?.length ?? 0,
                        capturedAt: capture.capturedAt ?? null,
                        looks,
                      },
                      Date.now(),
                    )}
                  </p>
                </div>
              )}
              {!reuse && (
                <>
                  <fieldset>
                    <legend>Frames per clip</legend>
                    {FRAME_CHOICES.map(([f, note]) => (
                      <label key={f}>
                        <input type="radio" name="frames" checked={frames === f} onChange={() => setFrames(f)} /> {f}{" "}
                        <small>({note})</small>
                      </label>
                    ))}
                  </fieldset>
                  <fieldset>
                    <legend>Image settings (optional)</legend>
                    <GroupLook group={group} onChange={(g) => setGroups([g])} />
                    <OneClipLookPreview mount={mount?.mount_point ?? null} clips={clips} group={group} />
                  </fieldset>
                </>
              )}
              <Switch
                label="Burn in timecode"
                on={timecode}
                onChange={setTimecode}
                note="Overlay each frame's timecode. Only clips that carry a start timecode show one (most MXF; most MP4 don't)."
              />
              <Switch
                label="Camera detail"
                on={cameraDetail}
                onChange={setCameraDetail}
                note="Add reel, shutter angle, ND, focus distance, look, and the body / card / lens serials under each clip. Makes rows taller."
              />
              <Switch label="Also write HTML" note="A scrollable, browsable contact sheet alongside the PDF" on={html} onChange={setHtml} />
            </section>
          )}
          {step === "Output" && (
            <section>
              <div className="lib-row">
                <span>Save to</span>
                <strong data-testid="report-output">
                  <bdi>{outputDir ?? `${mount?.name ?? label} (drive root)`}</bdi>
                </strong>
                <button
                  type="button"
                  onClick={() =>
                    void pickOutputFolder(outputDir ?? mount?.mount_point ?? "").then(
                      (p) => p && setOutputDir(p),
                      () => {},
                    )
                  }
                >
                  Choose…
                </button>
                {outputDir && (
                  <button type="button" onClick={() => setOutputDir(null)}>
                    Reset
                  </button>
                )}
              </div>
              <Switch
                label="CSV clip list"
                note="A spreadsheet manifest of every clip + its metadata (editorial / asset handoff)"
                on={csv}
                onChange={setCsv}
              />
              <Switch
                label="Password share link"
                on={shareOn && canShare}
                disabled={!canShare}
                onChange={setShareOn}
                note={canShare ? "A private, password-protected link to browse this snapshot online" : "Needs a synced snapshot"}
              />
              {shareOn && canShare && (
                <label>
                  Share password{" "}
                  <input type="text" value={password} placeholder="set a password" onChange={(e) => setPassword(e.target.value)} />
                </label>
              )}
            </section>
          )}
        </>
      )}
    </Dialog>
  );
}
