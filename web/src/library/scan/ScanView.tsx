// The scanner view (#/scan/<mode>): reads drive labels from the camera, a handheld scanner or a
// pasted id, and collects a batch to check out or in, or opens one drive's page.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState } from "react";
import { hosted } from "../../shared/hosted";
import { errorText } from "../../shared/shell";
import { setConnectionsClient, type ConnectedTeamMember } from "../../shared/connections";
import { actorSnapshot } from "../../shared/custody/chain";
import { checkinEntry, ownerName, qrScanSession, recipientParams, type LoanFacts } from "../../shared/custody/checkout";
import { dueText, loadRecipientDirectory, localDate, recipientOf } from "../../shared/custody/loans";
import { contextTeamId } from "../../shared/custody/teams";
import { readKey, writeKey } from "../../shared/frame/storage";
import type { ViewProps } from "../frame/views";
import { custodyChanged, useMe } from "../custody/common";
import { useActiveContext } from "../custody/ContextSwitcher";
import { PeoplePicker } from "../custody/PeoplePicker";
import { ShippingDialog } from "../shipping/ShippingDialog";
import { useShippingEnabled } from "../shipping/enabled";
import { ScannerKeys } from "./codes";
import { askForDetail, playTone, startReading, type Corners } from "./camera";
import {
  DRAW_EVERY_MS,
  FLIGHT_MS,
  MotionField,
  MotionLevel,
  OUTLINE_LIFE_MS,
  drawOverlay,
  flightText,
  greyCopy,
  newOverlayState,
  videoToScreen,
  type OutlineKind,
  type Point,
} from "./overlay";
import { Button, Dialog } from "../../shared/ui";
import { driveScanLookup, matchedBy, type ScannedDrive } from "./lookup";
import "./scan.css";

type Mode = "checkout" | "checkin" | "view";
type CameraState = "starting" | "on" | "failed" | "stopped";
type Outline = "error" | "added" | "reading";

interface Entry {
  driveId: string;
  shortId: string | null;
  label: string | null;
  scannedAt: number;
  loan?: LoanFacts;
}

const VIEWS = ["pulse", "particles", "off"] as const;
type CameraView = (typeof VIEWS)[number];
const VIEW_NAMES: Record<CameraView, string> = { pulse: "Pulse mode", particles: "Particle mode", off: "Live camera" };

/** The stored camera view; the older keys are read once when it is absent. */
export function storedView(read: (k: string) => string | null = readKey): CameraView {
  const v = read("fc.qr.view");
  if ((VIEWS as readonly string[]).includes(v ?? "")) return v as CameraView;
  const old = read("fc.qr.viewMode");
  if (old === "particles" || old === "off") return old;
  return read("fc.qr.privacyMode") === "off" ? "off" : "particles";
}

/** Where the scanner returns to: `from` when it is a route that is not the scanner's own. */
export function exitRoute(from: string | undefined): string {
  return from && from.startsWith("#/") && !from.startsWith("#/scan") ? from : "#/";
}

const nameOf = (e: { label: string | null; shortId?: string | null; drive_crag_id?: string | null }) =>
  e.label || e.shortId || e.drive_crag_id || "Unlabeled";
const drives = (n: number) => `${n} drive${n === 1 ? "" : "s"}`;

export function ScanView({ route }: ViewProps) {
  const mode = route.scanMode ?? "view";
  return <ScanSession key={mode} mode={mode} from={route.from} />;
}

function ScanSession({ mode, from }: { mode: Mode; from?: string }) {
  const me = useMe();
  const { teams, context } = useActiveContext();
  const teamId = contextTeamId(context);
  const teamName = teams.find((t) => t.id === teamId)?.name ?? null;
  const profile = useQuery({
    queryKey: ["scanProfile", me?.userId ?? ""],
    enabled: !!me,
    queryFn: async () => {
      const { data, error } = await hosted().from("profiles").select("full_name,email").eq("id", me!.userId).maybeSingle();
      if (error) throw new Error(error.message);
      return (data ?? { full_name: null, email: null }) as { full_name: string | null; email: string | null };
    },
  });
  const exit = () => {
    window.location.hash = exitRoute(from);
  };
  if (!me || profile.isPending)
    return (
      <section className="lib-view scan-view" data-testid="view-scan">
        <p>Opening the scanner…</p>
      </section>
    );
  if (profile.isError)
    return (
      <section className="lib-view scan-view" data-testid="view-scan">
        <p role="alert">Couldn't open the scanner. {errorText(profile.error)}</p>
        <button type="button" onClick={() => void profile.refetch()}>
          Try again
        </button>
        <button type="button" onClick={exit}>
          Back
        </button>
      </section>
    );
  return (
    <Scanner
      mode={mode}
      exit={exit}
      userId={me.userId}
      email={me.email}
      teamId={teamId}
      teamName={teamName}
      profileName={profile.data?.full_name ?? null}
    />
  );
}

interface ScannerProps {
  mode: Mode;
  exit: () => void;
  userId: string;
  email: string | null;
  teamId: string | null;
  teamName: string | null;
  profileName: string | null;
}

function Scanner({ mode, exit, userId, email, teamId, teamName, profileName }: ScannerProps) {
  const client = useQueryClient();
  const db = hosted();
  const session = useRef(qrScanSession(db));
  const lookup = useRef(driveScanLookup(db, { userId, teamId }));
  const [batch, setBatch] = useState<Entry[]>([]);
  const [message, setMessage] = useState<{ text: string; sticky: boolean } | null>(null);
  const [outline, setOutline] = useState<Outline | null>(null);
  const [flash, setFlash] = useState<"blue" | "red" | null>(null);
  const [chooser, setChooser] = useState<{ code: string; drives: ScannedDrive[] } | null>(null);
  const [result, setResult] = useState<{ count: number; shipped?: boolean } | null>(null);
  const shippingOn = useShippingEnabled();
  const [shipOpen, setShipOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [camera, setCamera] = useState<CameraState>("starting");
  const [failReason, setFailReason] = useState<string | null>(null);
  const [view, setView] = useState<CameraView>(() => storedView());
  const [note, setNote] = useState<string | null>(null);
  const [recipientKey, setRecipientKey] = useState<string | null>(null);
  const [due, setDue] = useState<string | null>(null);
  const [perms, setPerms] = useState<{ snap: boolean; edit: boolean } | null>(null);
  const [teamMembers, setTeamMembers] = useState(new Map<string, ConnectedTeamMember[]>());
  const paste = useRef<HTMLInputElement>(null);
  const video = useRef<HTMLVideoElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLHeadingElement>(null);
  const overlay = useRef(newOverlayState(view));
  overlay.current.view = view;
  overlay.current.live = camera === "on";
  // The latest code a reader saw, with its corners in the video.
  const seen = useRef<{ value: string; corners: Corners; at: number } | null>(null);
  const [flights, setFlights] = useState<{ id: number; text: string; from: Point; to: Point }[]>([]);

  // View state, all of it cleared with the view.
  const st = useRef({
    addedCodes: new Set<string>(),
    addedIds: new Set<string>(),
    codeToId: new Map<string, string>(),
    resolving: new Set<string>(),
    lookingUp: new Set<string>(),
    errorUntil: new Map<string, number>(),
    dismissedUntil: new Map<string, number>(),
    recent: new Map<string, number>(),
    paused: false,
    resultShown: false,
  });
  st.current.paused = !!chooser || busy || shipOpen;
  st.current.resultShown = !!result;

  const dir = useQuery({
    queryKey: ["recipientDirectory", "scan", teamId ?? "", userId],
    enabled: mode === "checkout",
    queryFn: () => {
      setConnectionsClient(db);
      return loadRecipientDirectory({ id: null, team_id: teamId }, userId);
    },
    staleTime: 0,
  });
  const recipient = recipientKey && dir.data ? recipientOf(recipientKey, dir.data, teamMembers) : null;
  const snap = perms?.snap ?? dir.data?.defaultCanSnapshot ?? true;
  const edit = perms?.edit ?? dir.data?.defaultCanEditDetails ?? true;

  const say = useCallback((text: string, sticky = false) => setMessage({ text, sticky }), []);
  useEffect(() => {
    if (!message || message.sticky) return;
    const t = setTimeout(() => setMessage(null), 3000);
    return () => clearTimeout(t);
  }, [message]);
  /** The code's corners on screen, when a reader saw it just now. */
  const screenCorners = (code: string | null): Point[] | null => {
    const v = video.current;
    const s = seen.current;
    if (!v || !s || (code !== null && s.value !== code) || Date.now() - s.at > 1000) return null;
    const box = { width: v.clientWidth, height: v.clientHeight };
    return s.corners.map((p) => videoToScreen(p, { width: v.videoWidth, height: v.videoHeight }, box, true));
  };
  const outlineAs = (kind: OutlineKind, code: string | null) => {
    const corners = screenCorners(code);
    if (corners) overlay.current.outline = { kind, corners, until: Date.now() + OUTLINE_LIFE_MS[kind] };
  };
  const mark = (o: Outline | null, ms = 0, code: string | null = null) => {
    setOutline(o);
    if (o) {
      outlineAs(o, code);
      setTimeout(() => setOutline((cur) => (cur === o ? null : cur)), ms);
    } else {
      overlay.current.outline = null;
    }
  };
  /** The added drive's label flies from its code (or the middle of the camera) to the list. */
  const fly = (label: string, code: string) => {
    const b = body.current?.getBoundingClientRect();
    const cam = video.current?.getBoundingClientRect();
    const to = list.current?.getBoundingClientRect();
    if (!b || !cam || !to) return;
    const corners = screenCorners(code);
    const mid = corners
      ? { x: corners.reduce((a, p) => a + p.x, 0) / corners.length, y: corners.reduce((a, p) => a + p.y, 0) / corners.length }
      : { x: cam.width / 2, y: cam.height / 2 };
    const from = { x: cam.left - b.left + mid.x, y: cam.top - b.top + mid.y };
    const id = Date.now() + Math.random();
    setFlights((f) => [...f, { id, text: flightText(label), from, to: { x: to.left - b.left + 8, y: to.top - b.top + to.height / 2 } }]);
    setTimeout(() => setFlights((f) => f.filter((x) => x.id !== id)), FLIGHT_MS + 50);
  };
  const flashOnce = (c: "blue" | "red") => {
    setFlash(c);
    setTimeout(() => setFlash(null), 260);
    if (c === "blue") playTone();
  };

  const refuse = (code: string, text: string, coolMs: number) => {
    st.current.errorUntil.set(code, Date.now() + coolMs);
    say(text);
    flashOnce("red");
    mark("error", 1300, code);
  };

  const withDrive = async (code: string, d: ScannedDrive) => {
    const s = st.current;
    const now = Date.now();
    if (s.addedIds.has(d.id) || (s.recent.get(d.id) ?? 0) > now) return mark("added", 650, code);
    if (s.lookingUp.has(d.id)) return mark("reading", 1600, code);
    const label = d.label || d.drive_crag_id || "Drive";
    if (mode !== "view" && (d.team_id ?? null) !== (teamId ?? null)) {
      const verb = mode === "checkout" ? "check it out" : "check it in";
      return refuse(
        code,
        d.team_id
          ? `${label} is a team drive. Switch to the team to ${verb}`
          : `${label} is a personal drive. Switch to Personal to ${verb}`,
        4000,
      );
    }
    if (mode === "view") {
      window.location.hash = `#/drive/${d.id}`;
      return;
    }
    s.lookingUp.add(d.id);
    try {
      let loan: LoanFacts | undefined;
      if (mode === "checkout") {
        if (await session.current.isDriveOut(d.id)) return refuse(code, `${label} is already out. Check it in first.`, 4000);
      } else {
        loan = await session.current.loanFacts(d.id);
        if (!loan.hasActiveLoan) return refuse(code, `${label} is not checked out.`, 4000);
      }
      if (s.resultShown) {
        setResult(null);
        setBatch([]);
      }
      s.addedCodes.add(code);
      s.addedIds.add(d.id);
      s.codeToId.set(code, d.id);
      setBatch((b) => [...b, { driveId: d.id, shortId: d.drive_crag_id, label: d.label, scannedAt: Date.now(), loan }]);
      mark("added", 650, code);
      flashOnce("blue");
      fly(d.label || d.drive_crag_id || "Drive", code);
    } catch (e) {
      refuse(code, errorText(e), 1500);
    } finally {
      s.lookingUp.delete(d.id);
    }
  };

  const handle = async (raw: string, manual: boolean) => {
    const code = raw.trim();
    const s = st.current;
    const now = Date.now();
    if (code === "" || s.paused || (s.dismissedUntil.get(code) ?? 0) > now) return;
    const known = s.codeToId.get(code);
    if (s.addedCodes.has(code) || (known && (s.recent.get(known) ?? 0) > now)) return mark("added", 650, code);
    if ((s.errorUntil.get(code) ?? 0) > now) return mark("error", 1300, code);
    if (s.resolving.has(code)) return mark("reading", 1600, code);
    s.resolving.add(code);
    mark("reading", 1600, code);
    try {
      const m = await lookup.current.resolve(code);
      if (m.kind === "none") {
        s.errorUntil.set(code, Date.now() + 4000);
        setOutline(null);
        if (manual) say("No drive with that code exists");
        return;
      }
      if (m.kind === "ambiguous") return setChooser({ code, drives: m.drives });
      s.codeToId.set(code, m.drive.id);
      await withDrive(code, m.drive);
    } finally {
      s.resolving.delete(code);
    }
  };
  const handleRef = useRef(handle);
  handleRef.current = handle;

  // Camera: started when the view opens and by Start / Retry; released with the view.
  const [run, setRun] = useState(0);
  const [wanted, setWanted] = useState(true);
  useEffect(() => {
    if (!wanted) {
      setCamera("stopped");
      return;
    }
    let stream: MediaStream | null = null;
    let reader: { stop(): void } | null = null;
    let lastFrame = 0;
    let gone = false;
    setCamera("starting");
    const watch = setInterval(() => {
      if (Date.now() - lastFrame > 700) setCamera((c) => (c === "on" ? "starting" : c));
    }, 250);
    (async () => {
      try {
        if (!navigator.mediaDevices?.getUserMedia) throw new Error("This window has no camera access.");
        stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: "environment" }, audio: false });
        if (gone) return;
        const v = video.current!;
        v.srcObject = stream;
        await v.play().catch(() => {});
        const track = stream.getVideoTracks()[0];
        if (track) void askForDetail(track);
        reader = startReading(
          v,
          (value, corners) => {
            seen.current = { value, corners, at: Date.now() };
            const o = overlay.current.outline;
            // A code the handler has not judged yet shows briefly in blue.
            if (!o || o.until <= Date.now() || o.kind === "seen") outlineAs("seen", value);
            void handleRef.current(value, false);
          },
          () => {
            lastFrame = Date.now();
            setCamera("on");
          },
        );
      } catch (e) {
        if (gone) return;
        setFailReason(errorText(e).replace(/[.\s]+$/, ""));
        setCamera("failed");
        setTimeout(() => paste.current?.focus(), 0);
      }
    })();
    return () => {
      gone = true;
      clearInterval(watch);
      reader?.stop();
      stream?.getTracks().forEach((t) => t.stop());
      if (video.current) video.current.srcObject = null;
    };
  }, [run, wanted]);

  // First camera start: the note on the hidden picture, once.
  useEffect(() => {
    if (camera !== "on" || readKey("qr_privacy_mode_tip") === "1") return;
    writeKey("qr_privacy_mode_tip", "1");
    setNote(`${VIEW_NAMES[view]} — The live camera stays hidden while the scanner reads codes. Click to cycle through the views.`);
    const t = setTimeout(() => setNote(null), 7000);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the tip shows once, when the camera first comes on
  }, [camera]);

  // The overlay: at most once every 32 ms, nothing while the canvas has no size; motion is
  // sampled every 200 ms for the pulse and particle views.
  useEffect(() => {
    let frame = 0;
    let last = 0;
    let lastSample = 0;
    const small = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
    const level = new MotionLevel();
    const field = new MotionField();
    let cells: Float32Array | null = null;
    const tick = (now: number) => {
      frame = requestAnimationFrame(tick);
      const c = canvas.current;
      const v = video.current;
      if (!c || !v || now - last < DRAW_EVERY_MS) return;
      const dt = last ? now - last : DRAW_EVERY_MS;
      last = now;
      if (c.clientWidth === 0 || c.clientHeight === 0) return;
      if (c.width !== c.clientWidth || c.height !== c.clientHeight) {
        c.width = c.clientWidth;
        c.height = c.clientHeight;
      }
      const s = overlay.current;
      if (small && s.live && now - lastSample >= 200) {
        const step = lastSample ? now - lastSample : 200;
        lastSample = now;
        if (s.view === "pulse") {
          const g = greyCopy(small, v, 16, 9);
          if (g) level.sample(g);
        } else if (s.view === "particles") {
          const g = greyCopy(small, v, field.width, field.height);
          if (g) cells = field.sample(g, step);
        }
      }
      const g = c.getContext("2d");
      if (g) drawOverlay(g, s, Date.now(), dt, level.step(), cells, field.width, field.height, true);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, []);

  // A handheld scanner types like a keyboard, outside text fields and without modifiers.
  useEffect(() => {
    const keys = new ScannerKeys((code) => void handleRef.current(code, true));
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement | null;
      if (t && (t.closest("input, textarea, select") || t.isContentEditable)) return;
      if (e.metaKey || e.ctrlKey || e.altKey) return;
      if (keys.key(e.key, e.timeStamp)) e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const cycleView = () => {
    const next = VIEWS[(VIEWS.indexOf(view) + 1) % VIEWS.length];
    setView(next);
    writeKey("fc.qr.view", next);
    setNote(VIEW_NAMES[next]);
    setTimeout(() => setNote(null), 1400);
  };
  const nextView = VIEWS[(VIEWS.indexOf(view) + 1) % VIEWS.length];

  const remove = (driveId: string) => {
    const s = st.current;
    s.addedIds.delete(driveId);
    for (const [code, id] of [...s.codeToId])
      if (id === driveId) {
        s.addedCodes.delete(code);
        s.codeToId.delete(code);
        s.errorUntil.delete(code);
      }
    setBatch((b) => b.filter((e) => e.driveId !== driveId));
  };

  const committed = (count: number, shipped = false) => {
    const until = Date.now() + 15000;
    for (const e of batch) st.current.recent.set(e.driveId, until);
    st.current.addedCodes.clear();
    st.current.addedIds.clear();
    setResult({ count, shipped });
    void custodyChanged(client);
  };

  const checkOut = async () => {
    if (!recipient || !recipientKey || batch.length === 0 || busy) return;
    setBusy(true);
    setMessage(null);
    try {
      const actor = await actorSnapshot(userId, email);
      const conns = dir.data?.connections ?? [];
      await session.current.commitCheckout({
        driveIds: batch.map((e) => e.driveId),
        actorId: userId,
        activeTeamId: teamId,
        actorSnapshot: { full_name: actor.full_name, email: actor.email },
        recipient: recipientParams(recipientKey, { actorId: userId, activeTeamId: teamId, connections: conns }),
        recipientName: recipient.name,
        canSnapshot: snap,
        canEditDetails: edit,
        teamName,
        dueDate: due,
        via: "QR scan",
      });
      committed(batch.length);
    } catch (e) {
      say(errorText(e), true);
    } finally {
      setBusy(false);
    }
  };

  const checkIn = async () => {
    if (batch.length === 0 || busy) return;
    setBusy(true);
    setMessage(null);
    try {
      const actor = await actorSnapshot(userId, email);
      await session.current.commitCheckin({
        entries: batch.map((e) => checkinEntry(e.driveId, e.loan!, e.scannedAt)),
        actorId: userId,
        activeTeamId: teamId,
        actorSnapshot: { full_name: actor.full_name, email: actor.email },
        ownerName: ownerName(teamName, profileName, actor.full_name, actor.email ?? email),
      });
      committed(batch.length);
    } catch (e) {
      say(errorText(e), true);
    } finally {
      setBusy(false);
    }
  };

  const scanMore = () => {
    const s = st.current;
    s.errorUntil.clear();
    s.dismissedUntil.clear();
    s.codeToId.clear();
    setBatch([]);
    setResult(null);
    setRecipientKey(null);
    setDue(null);
    setMessage(null);
  };

  const userName = profileName?.trim() || email || "You";
  const title =
    mode === "view"
      ? "Scan a drive to open it"
      : mode === "checkin"
        ? "Scan drives to check in"
        : recipient
          ? `Scanning for ${recipient.name}`
          : "Check out drives";
  const status =
    camera === "on"
      ? "Point a QR label at the camera"
      : camera === "failed"
        ? failReason
          ? `Camera unavailable. ${failReason}. Type an ID below.`
          : "Camera unavailable. Type an ID below."
        : camera === "starting"
          ? "Starting the camera"
          : "Camera is off";
  const batchTitle = batch.length === 0 ? "No drives yet" : batch.length === 1 ? nameOf(batch[0]) : drives(batch.length);
  const pasteField = camera !== "on" && (
    <input
      ref={paste}
      className="scan-paste"
      placeholder="Paste ID…"
      aria-label="Paste ID…"
      onKeyDown={(e) => {
        if (e.key !== "Enter") return;
        const v = e.currentTarget.value;
        e.currentTarget.value = "";
        void handle(v, true);
      }}
    />
  );

  return (
    <section className="lib-view scan-view" data-testid="view-scan" data-mode={mode}>
      <header className="scan-head">
        <button type="button" onClick={exit}>
          Back to labels
        </button>
        <div>
          <h1 className="lib-view-title">{title}</h1>
          <p className="scan-status" data-testid="scan-status" data-camera={camera}>
            {status}
          </p>
          {mode === "view" && <p>Scanning opens the drive's page.</p>}
        </div>
      </header>
      <div className="scan-body" ref={body}>
        <div className={`scan-camera scan-camera-${view}`} data-outline={outline ?? ""}>
          <video ref={video} muted playsInline className="scan-video" />
          <canvas ref={canvas} className="scan-overlay" aria-hidden="true" />
          {outline && <span className="scan-tag">{outline === "added" ? "Added" : outline === "reading" ? "Reading…" : ""}</span>}
          {flash && <div className={`scan-flash scan-flash-${flash}`} aria-hidden="true" />}
          {note && (
            <div className="scan-note" role="status">
              {note}
            </div>
          )}
          <div className="scan-camera-buttons">
            <button type="button" title={`${VIEW_NAMES[view]}. Click for ${VIEW_NAMES[nextView].toLowerCase()}.`} onClick={cycleView}>
              {VIEW_NAMES[view]}
            </button>
            {camera === "failed" && (
              <button
                type="button"
                title="Try the camera again"
                onClick={() => {
                  setWanted(true);
                  setRun((r) => r + 1);
                }}
              >
                Retry
              </button>
            )}
            {camera !== "failed" &&
              (wanted ? (
                <button type="button" title="Stop the camera" onClick={() => setWanted(false)}>
                  Stop
                </button>
              ) : (
                <button type="button" title="Start the camera" onClick={() => setWanted(true)}>
                  Start
                </button>
              ))}
          </div>
        </div>
        <aside className="scan-panel">
          {mode === "view" ? (
            pasteField
          ) : (
            <>
              {mode === "checkout" && !result && !recipient && (
                <div className="scan-recipient">
                  <h2>Loaning to</h2>
                  {dir.isPending ? (
                    <p>Loading people…</p>
                  ) : dir.isError ? (
                    <p role="alert">
                      Couldn't load people. {errorText(dir.error)}{" "}
                      <button type="button" onClick={() => void dir.refetch()}>
                        Try again
                      </button>
                    </p>
                  ) : (
                    <PeoplePicker
                      directory={dir.data ?? null}
                      value={recipientKey}
                      onChange={setRecipientKey}
                      teamMembers={teamMembers}
                      onTeamMembers={(t, m) => setTeamMembers((old) => new Map(old).set(t, m))}
                    />
                  )}
                </div>
              )}
              {mode === "checkout" && recipient && !result && (
                <div className="scan-chosen">
                  <span>{recipient.name}</span>{" "}
                  <button type="button" onClick={() => setRecipientKey(null)}>
                    Change
                  </button>
                </div>
              )}
              {mode === "checkin" && (
                <div className="scan-backto">
                  <strong>{batchTitle}</strong> <span>Back to</span> <span>{userName}</span>
                </div>
              )}
              {pasteField}
              <h2 className="scan-list-head" ref={list}>
                Drives <span>{batch.length}</span>
              </h2>
              {batch.length === 0 ? (
                <p className="scan-empty">Scan a drive to see it here</p>
              ) : (
                <ul className="scan-list" aria-label="Drives">
                  {[...batch].reverse().map((e) => (
                    <li key={e.driveId} data-drive={e.driveId}>
                      <span>{nameOf(e)}</span>
                      {mode === "checkin" && <small>Returned by {e.loan?.recipientName ?? e.loan?.contactName ?? "borrower"}</small>}
                      {!result && (
                        <button type="button" aria-label={`Remove ${nameOf(e)}`} onClick={() => remove(e.driveId)}>
                          ×
                        </button>
                      )}
                    </li>
                  ))}
                </ul>
              )}
              {message && (
                <p className="scan-message" role={message.sticky ? "alert" : "status"}>
                  {message.text}
                </p>
              )}
              {result ? (
                <div className="scan-result" data-testid="scan-result">
                  {mode === "checkout" && result.shipped ? (
                    <>
                      <h2>Label bought</h2>
                      <p>
                        {drives(result.count)} on the way to {recipient?.name}
                      </p>
                      <p>Recorded when {recipient?.name} confirms delivery</p>
                    </>
                  ) : mode === "checkout" ? (
                    <>
                      <h2>Loaned out</h2>
                      <p>
                        {drives(result.count)} → {recipient?.name}
                      </p>
                      {due && <p>Due {dueText(due).replace(/, \d{4}$/, "")}</p>}
                    </>
                  ) : (
                    <>
                      <h2>Checked in</h2>
                      <p>
                        {drives(result.count)} → {userName}
                      </p>
                    </>
                  )}
                  <button type="button" onClick={scanMore}>
                    Scan more
                  </button>
                  <button type="button" onClick={exit}>
                    Done
                  </button>
                </div>
              ) : mode === "checkout" ? (
                recipient ? (
                  <div className="scan-options">
                    <label>
                      Return date{" "}
                      {due ? (
                        <>
                          <span>Due {dueText(due).replace(/, \d{4}$/, "")}</span>{" "}
                          <button type="button" onClick={() => setDue(null)}>
                            Clear
                          </button>
                        </>
                      ) : (
                        <input
                          type="date"
                          aria-label="Return date"
                          min={localDate()}
                          onChange={(e) => setDue(e.currentTarget.value || null)}
                        />
                      )}
                    </label>
                    <details>
                      <summary>
                        Permissions · {snap && edit ? "Snapshots · Edits" : snap ? "Snapshots" : edit ? "Edits only" : "None"}
                      </summary>
                      <label>
                        <input type="checkbox" checked={snap} onChange={(e) => setPerms({ snap: e.currentTarget.checked, edit })} /> Drive
                        snapshots <small>Can view and create snapshots</small>
                      </label>
                      <label>
                        <input type="checkbox" checked={edit} onChange={(e) => setPerms({ snap, edit: e.currentTarget.checked })} /> Can
                        edit details <small>Can update drive information</small>
                      </label>
                    </details>
                    <p>How does it get to {recipient.name}?</p>
                    <button type="button" disabled={batch.length === 0 || busy} onClick={() => void checkOut()}>
                      {busy ? "Recording…" : "In person"}
                    </button>
                    {shippingOn && (
                      <button
                        type="button"
                        disabled={batch.length === 0 || busy || recipient.kind === "member"}
                        onClick={() => setShipOpen(true)}
                      >
                        Ship it <small>{recipient.kind === "member" ? "Team hand-offs happen in person." : "Buy a prepaid label."}</small>
                      </button>
                    )}
                    {shipOpen && (
                      <ShippingDialog
                        request={{
                          driveIds: batch.map((e) => e.driveId),
                          direction: "to_recipient",
                          recipient,
                          dueDate: due,
                          loanTerms: { canSnapshot: snap, canEditDetails: edit },
                          teamId,
                        }}
                        onClose={() => setShipOpen(false)}
                        onDone={() => {
                          setShipOpen(false);
                          committed(batch.length, true);
                        }}
                      />
                    )}
                  </div>
                ) : (
                  <p className="scan-footer">Pick who it goes to</p>
                )
              ) : (
                <button type="button" disabled={batch.length === 0 || busy} onClick={() => void checkIn()}>
                  {busy ? "Working…" : batch.length > 0 ? `Check in ${batch.length}` : "Check in"}
                </button>
              )}
            </>
          )}
        </aside>
        {flights.map((f) => (
          <span
            key={f.id}
            className="scan-flight"
            aria-hidden="true"
            style={{ left: f.from.x, top: f.from.y }}
            ref={(el) => {
              if (!el || el.dataset.flying) return;
              el.dataset.flying = "1";
              el.animate(
                [
                  { transform: "translate(-50%, -50%)" },
                  { transform: `translate(calc(-50% + ${f.to.x - f.from.x}px), calc(-50% + ${f.to.y - f.from.y}px))` },
                ],
                { duration: FLIGHT_MS, easing: "cubic-bezier(0.33, 1, 0.68, 1)", fill: "forwards" },
              );
            }}
          >
            {f.text}
          </span>
        ))}
      </div>
      {chooser && (
        <Dialog
          open
          onOpenChange={(o) => {
            if (o) return;
            st.current.dismissedUntil.set(chooser.code, Date.now() + 5000);
            setChooser(null);
          }}
          title="Multiple drives match"
          description={`${chooser.code} is on more than one drive — pick one`}
          noClose
          className="scan-chooser"
          footer={
            <Button
              onClick={() => {
                st.current.dismissedUntil.set(chooser.code, Date.now() + 5000);
                setChooser(null);
              }}
            >
              Cancel
            </Button>
          }
        >
          <div className="scan-chooser-list">
            {chooser.drives.map((d) => (
              <button
                key={d.id}
                type="button"
                className="scan-chooser-drive"
                onClick={() => {
                  const c = chooser.code;
                  setChooser(null);
                  st.current.codeToId.set(c, d.id);
                  void withDrive(c, d);
                }}
              >
                {d.label || "Unlabeled Drive"} <span>{d.drive_crag_id}</span> <small>{matchedBy(d, chooser.code)}</small>
              </button>
            ))}
          </div>
        </Dialog>
      )}
    </section>
  );
}
