// "Grab a still" (#/drive/<id>/stills?sel=…): frame-accurate scrubbing with shuttle keys, looks,
// de-squeeze, export as TIFF or JPEG (optionally kept in the library) and the clip strip.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText, listen, revealItems } from "../../shared/shell";
import { AgentEvent } from "../../shared/frame/events";
import { readKey, writeKey } from "../../shared/frame/storage";
import { absolutePath, decoderFor, isVideoClip, extOf } from "../../shared/capture/clips";
import { normaliseSqueeze } from "../../shared/capture/groups";
import { forEachFile, type FileNode } from "../../shared/verify/tree";
import { findClipStills, frameImage, type CaptureIndex } from "../../shared/stills";
import { baseName, findCdlFiles, importFailureText, importFlow, removeSaved, type Look } from "../../shared/looks/looks";
import { navigate } from "../frame/router";
import type { ViewProps } from "../frame/views";
import { useCaptures, useDrive, useDriveTree } from "./data";
import { ExpectsPanel, LutPicker, useLooks } from "../../shared/looks/LookControls";
import {
  canRenderLog,
  clipTimeline,
  decodeFrame,
  elapsedLabel,
  exportFrame,
  exportName,
  exportNote,
  framePosition,
  frameTimecode,
  initialSqueeze,
  positionLabel,
  shuttle,
  SQUEEZES,
  type ClipIdentity,
  type ViewLook,
} from "./viewer";

/** The window's viewer choices, kept in memory for the page's life. */
const remembered = {
  lutPath: "",
  lutColorMode: "direct" as Look["colorMode"],
  lutSourceSpace: undefined as string | undefined,
  format: "tiff" as "tiff" | "jpeg",
  anamorphic: "auto",
  logMode: false,
  keepInLibrary: false,
};

export const FILMSTRIP_KEY = "fc.stills.filmstrip";

export interface ViewerClip {
  treePath: string;
  name: string;
  size: number | null;
  mtime: number | null;
}

const MEDIA = (name: string) => decoderFor(name) !== null;

function treeClips(tree: FileNode | null): ViewerClip[] {
  const out: ViewerClip[] = [];
  if (!tree) return out;
  forEachFile(tree, (rel, node) => {
    if (MEDIA(node.name))
      out.push({ treePath: tree.name + "/" + rel, name: node.name, size: node.size ?? null, mtime: node.lastModified ?? null });
  });
  return out;
}

export function StillViewerRoute({ route }: ViewProps) {
  const driveId = route.driveId ?? "";
  const { loading, record, mount } = useDrive(driveId);
  const { loading: treeLoading, tree } = useDriveTree(driveId);
  const loaded = useCaptures(driveId);
  const captures = useMemo(() => loaded ?? [], [loaded]);
  const clips = useMemo(() => treeClips(tree), [tree]);
  if (loading || treeLoading)
    return (
      <section className="lib-view" data-testid="view-stills">
        <p>Loading…</p>
      </section>
    );
  if (!record)
    return (
      <section className="lib-view" data-testid="view-stills">
        <p className="lib-empty">That drive isn’t in your library anymore.</p>
      </section>
    );
  const at = clips.findIndex((c) => c.treePath === route.sel);
  if (!route.sel || at < 0)
    return (
      <section className="lib-view" data-testid="view-stills">
        <p className="lib-empty">Select a clip to grab a still from.</p>
      </section>
    );
  return (
    <StillViewer
      driveId={driveId}
      mount={mount?.mount_point ?? null}
      clips={clips}
      index={at}
      start={route.at}
      captures={captures}
      capturesLoaded={loaded !== null}
      onPick={(i) => navigate(["drive", driveId, "stills"], { sel: clips[i].treePath })}
      onBack={() => navigate(["drive", driveId, "files"], { sel: clips[at].treePath })}
    />
  );
}

export function StillViewer(p: {
  driveId: string;
  mount: string | null;
  clips: ViewerClip[];
  index: number;
  start?: number;
  captures: CaptureIndex[];
  capturesLoaded?: boolean;
  onPick: (i: number) => void;
  onBack: () => void;
}) {
  const clip = p.clips[p.index];
  const path = p.mount ? absolutePath(p.mount, clip.treePath) : null;
  const ext = extOf(clip.name);
  const video = isVideoClip({ ext, decoder: decoderFor(clip.name) ?? "native" });
  const stills = useMemo(() => findClipStills(p.captures, clip.treePath), [p.captures, clip.treePath]);
  const meta = (stills?.entry.meta ?? {}) as Record<string, unknown>;
  const { saved, setSaved, builtins } = useLooks();
  const [look, setLookState] = useState<Look>(() => ({
    lutPath: remembered.lutPath,
    colorMode: remembered.lutColorMode,
    sourceColorSpace: remembered.lutSourceSpace,
  }));
  const [cdl, setCdl] = useState("");
  const [cdlOffer, setCdlOffer] = useState<string | null>(null);
  const [format, setFormatState] = useState(remembered.format);
  const [log, setLogState] = useState(remembered.logMode && canRenderLog(clip.name));
  const [keep, setKeepState] = useState(remembered.keepInLibrary);
  const [clipSqueeze, setClipSqueeze] = useState<string | null>(null);
  const [squeezeWin, setSqueezeWin] = useState(remembered.anamorphic);
  const [pos, setPos] = useState(0.5);
  const [timeline, setTimeline] = useState({ frameCount: 0, fps: 0, timecode: null as string | null });
  const [image, setImage] = useState<string | null>(null);
  const [note, setNote] = useState("");
  const [rate, setRate] = useState(0);
  const [elapsed, setElapsed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [strip, setStrip] = useState(readKey(FILMSTRIP_KEY) === "1");
  const squeeze = clipSqueeze ?? squeezeWin;

  const setLook = (l: Look) => {
    setLookState(l);
    Object.assign(remembered, { lutPath: l.lutPath, lutColorMode: l.colorMode, lutSourceSpace: l.sourceColorSpace });
  };
  const pickLook = (l: Look) => {
    setLook(l);
    if (l.lutPath && canRenderLog(clip.name)) {
      setLogState(true);
      remembered.logMode = true;
    }
  };

  // Opening a clip: reset, timeline, CDL search, opening squeeze.
  useEffect(() => {
    setPos(p.start ?? 0.5);
    setImage(null);
    setNote("");
    setRate(0);
    setCdlOffer(null);
    setClipSqueeze(
      initialSqueeze(
        stills?.entry.anamorphic as string | undefined,
        typeof meta.anamorphic === "number" ? meta.anamorphic : Number(meta.anamorphic) || null,
      ),
    );
    setTimeline({ frameCount: 0, fps: 0, timecode: null });
    if (!path) return;
    let live = true;
    if (video) void clipTimeline(path).then((t) => live && setTimeline(t));
    void findCdlFiles(path).then((l) => live && setCdlOffer(l[0] ?? null));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the viewer resets when the clip or its start changes, not on its metadata object
  }, [path, p.start]);

  // One decode at a time; later requests only move the target.
  const cache = useRef(new Map<string, string>());
  const want = useRef<{ key: string; run: () => Promise<string> } | null>(null);
  const running = useRef(false);
  useEffect(() => {
    cache.current = new Map();
  }, [path]);
  const frame = framePosition(pos, timeline.frameCount);
  const viewLook: ViewLook = { lutPath: look.lutPath, cdlPath: cdl, colorMode: look.colorMode, sourceColorSpace: look.sourceColorSpace };
  useEffect(() => {
    if (!path) return;
    const fraction = video ? frame.fraction : 0.5;
    const anam = normaliseSqueeze(squeeze) ?? null;
    const key = [fraction, anam, log ? "log" : "display", look.lutPath, cdl, look.colorMode, look.sourceColorSpace ?? ""].join("|");
    want.current = { key, run: () => decodeFrame(path, fraction, anam, log, viewLook) };
    if (running.current) return;
    running.current = true;
    void (async () => {
      let shown = "";
      while (want.current && want.current.key !== shown) {
        const w = want.current;
        let img = cache.current.get(w.key);
        if (!img) {
          try {
            img = "data:image/jpeg;base64," + (await w.run());
            cache.current.set(w.key, img);
            if (cache.current.size > 48) cache.current.delete(cache.current.keys().next().value!);
            setNote("");
          } catch (e) {
            setNote("Preview unavailable · " + errorText(e));
            img = undefined;
          }
        }
        if (img) setImage(img);
        shown = w.key;
      }
      running.current = false;
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the frame is decoded again only when one of these inputs changes
  }, [path, frame.fraction, squeeze, log, look.lutPath, look.colorMode, look.sourceColorSpace, cdl]);

  // Shuttle.
  useEffect(() => {
    if (rate === 0) return;
    const fps = timeline.fps > 0 ? timeline.fps : 24;
    const step = timeline.frameCount > 1 ? Math.abs(rate) / timeline.frameCount : 0.002 * Math.abs(rate);
    const t = setTimeout(
      () => {
        const next = pos + Math.sign(rate) * step;
        if (next <= 0 || next >= 1) {
          setPos(Math.min(1, Math.max(0, next)));
          setRate(0);
        } else setPos(next);
      },
      1000 / fps / Math.abs(rate),
    );
    return () => clearTimeout(t);
  }, [rate, pos, timeline]);

  const stepBy = useCallback(
    (n: number) => {
      setRate(0);
      const s = timeline.frameCount > 1 ? 1 / timeline.frameCount : 0.002;
      setPos((x) => Math.min(1, Math.max(0, x + n * s)));
    },
    [timeline.frameCount],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === "TEXTAREA" || (t.tagName === "INPUT" && (t as HTMLInputElement).type !== "range") || t.tagName === "SELECT"))
        return;
      if (e.altKey && e.key === "ArrowLeft") {
        if (p.index > 0) p.onPick(p.index - 1);
      } else if (e.altKey && e.key === "ArrowRight") {
        if (p.index < p.clips.length - 1) p.onPick(p.index + 1);
      } else if (e.key === "ArrowLeft") stepBy(e.shiftKey ? -10 : -1);
      else if (e.key === "ArrowRight") stepBy(e.shiftKey ? 10 : 1);
      else if (e.key === "l" || e.key === "L") setRate((r) => shuttle(r, 1));
      else if (e.key === "j" || e.key === "J") setRate((r) => shuttle(r, -1));
      else if (e.key === "k" || e.key === "K") setRate(0);
      else if (e.key === " ") setRate((r) => (r === 0 ? 1 : 0));
      else if (e.key === "Escape") p.onBack();
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [p, stepBy]);

  const identity: ClipIdentity | null =
    clip.size !== null && clip.mtime !== null
      ? { driveId: p.driveId, treePath: clip.treePath, size: clip.size, mtimeMs: clip.mtime }
      : null;
  const tc =
    timeline.timecode && timeline.fps > 0
      ? positionLabel({ ...frame, fraction: pos, frameCount: timeline.frameCount, fps: timeline.fps, timecode: timeline.timecode })
      : null;
  const label =
    elapsed && tc
      ? elapsedLabel(pos, timeline.frameCount, timeline.fps)
      : positionLabel({
          fraction: pos,
          index: frame.index,
          frameCount: timeline.frameCount,
          fps: timeline.fps,
          timecode: timeline.timecode,
        });
  const doExport = async () => {
    if (!path) return;
    setBusy(true);
    try {
      const hasTc = timeline.timecode && timeline.fps > 0 ? frameTimecode(timeline.timecode, timeline.fps, frame.index) : null;
      const name = exportName(clip.name, format, {
        timecode: hasTc,
        index: video && timeline.frameCount > 1 ? frame.index : video ? null : 0,
      });
      const want = keep && identity !== null;
      const r = await exportFrame({
        path,
        video,
        fraction: frame.fraction,
        anamorphic: normaliseSqueeze(squeeze),
        format,
        log,
        look: viewLook,
        keep: want ? identity : null,
        defaultName: name,
      });
      if (r) setNote(exportNote(format, r, want));
    } catch (e) {
      setNote(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const onImport = async () => {
    const a = await importFlow();
    setSaved(a.saved);
    if (a.firstPath) pickLook({ lutPath: a.firstPath, colorMode: "direct" });
    if (a.failures.length) setNote(importFailureText(a.failures));
  };
  const first = p.index === 0,
    last = p.index === p.clips.length - 1;
  return (
    <section className="lib-view lib-still-viewer" data-testid="view-stills">
      <header className="lib-viewer-head">
        <h1 className="lib-view-title">Grab a still</h1>
        <button
          type="button"
          disabled={first}
          title={first ? "This is the first clip on the drive" : "Previous clip (⌥←)"}
          onClick={() => p.onPick(p.index - 1)}
        >
          ‹
        </button>
        <span data-testid="viewer-clip">{clip.name}</span>
        <button
          type="button"
          disabled={last}
          title={last ? "This is the last clip on the drive" : "Next clip (⌥→)"}
          onClick={() => p.onPick(p.index + 1)}
        >
          ›
        </button>
        <button
          type="button"
          title={strip ? "Hide the clip strip" : "Show every clip on this drive"}
          onClick={() => {
            writeKey(FILMSTRIP_KEY, strip ? "0" : "1");
            setStrip(!strip);
          }}
        >
          {strip ? "Hide clips" : "Show clips"}
        </button>
        <span>
          {p.index + 1} of {p.clips.length}
        </span>
        <button type="button" onClick={p.onBack}>
          Back
        </button>
      </header>
      <div
        className="lib-viewer-frame"
        onContextMenu={(e) => {
          if (path) {
            e.preventDefault();
            void revealItems(path).catch(() => {});
          }
        }}
      >
        {!path ? (
          <p className="lib-empty">Connect the drive to grab a still from this clip.</p>
        ) : image ? (
          <img src={image} alt={clip.name} data-testid="viewer-image" data-fraction={frame.fraction} />
        ) : (
          <p>Loading…</p>
        )}
      </div>
      {video && (
        <div className="lib-viewer-scrub">
          <input
            type="range"
            aria-label="Position"
            min={0}
            max={999}
            value={Math.min(999, Math.round(pos * 999))}
            onChange={(e) => {
              setRate(0);
              setPos(Number(e.target.value) / 999);
            }}
          />
          <button type="button" className="link" data-testid="viewer-position" onClick={() => tc && setElapsed(!elapsed)}>
            {label}
          </button>
          <span data-testid="viewer-rate">{rate === 0 ? "" : rate + "×"}</span>
        </div>
      )}
      <div className="lib-viewer-controls">
        <button
          type="button"
          aria-pressed={format === "tiff"}
          onClick={() => {
            setFormatState("tiff");
            remembered.format = "tiff";
          }}
          title="Archival master. Keeps the source's bit depth, 16-bit where the footage is genuinely deep, with or without a LUT baked in."
        >
          TIFF
        </button>
        <button
          type="button"
          aria-pressed={format === "jpeg"}
          onClick={() => {
            setFormatState("jpeg");
            remembered.format = "jpeg";
          }}
          title="Full resolution, 8-bit, lossy. The one you send someone."
        >
          JPEG
        </button>
        <span role="group" aria-label="Squeeze">
          <button
            type="button"
            aria-pressed={squeeze === "auto"}
            onClick={() => {
              setClipSqueeze(null);
              setSqueezeWin("auto");
              remembered.anamorphic = "auto";
            }}
          >
            Auto
          </button>
          {SQUEEZES.map((s) => (
            <button
              key={s}
              type="button"
              aria-pressed={squeeze === s}
              onClick={() => {
                setClipSqueeze(null);
                setSqueezeWin(s);
                remembered.anamorphic = s;
              }}
            >
              {s}×
            </button>
          ))}
        </span>
        {canRenderLog(clip.name) && (
          <span role="group" aria-label="Render">
            <button
              type="button"
              aria-pressed={!log}
              onClick={() => {
                setLogState(false);
                remembered.logMode = false;
              }}
            >
              Display
            </button>
            <button
              type="button"
              aria-pressed={log}
              onClick={() => {
                setLogState(true);
                remembered.logMode = true;
              }}
            >
              Log
            </button>
          </span>
        )}
        {cdl ? (
          <span>
            {baseName(cdl)} →{" "}
            <button type="button" aria-label="Remove the CDL" onClick={() => setCdl("")}>
              ✕
            </button>
          </span>
        ) : cdlOffer ? (
          <button type="button" title={cdlOffer} onClick={() => setCdl(cdlOffer)}>
            CDL found — {baseName(cdlOffer)} · Apply
          </button>
        ) : null}
        <LutPicker
          current={look.lutPath}
          saved={saved}
          builtins={builtins}
          onPick={pickLook}
          onImport={() => void onImport()}
          onRemove={(s) => {
            setSaved(removeSaved(s.path));
            if (look.lutPath === s.path) setLook({ lutPath: "", colorMode: "direct" });
          }}
        />
        <ExpectsPanel look={look} builtins={builtins} cameras={[typeof meta.camera === "string" ? meta.camera : null]} onChange={setLook} />
        <label>
          <input
            type="checkbox"
            disabled={!identity}
            checked={keep}
            onChange={(e) => {
              setKeepState(e.target.checked);
              remembered.keepInLibrary = e.target.checked;
            }}
          />{" "}
          Keep in library
        </label>
        <button type="button" className="primary" disabled={!path || busy} onClick={() => void doExport()}>
          {busy ? "Exporting…" : "Export this frame (" + (format === "jpeg" ? "JPEG" : "TIFF") + ")"}
        </button>
      </div>
      {note && (
        <p role="status" data-testid="viewer-note">
          {note}
        </p>
      )}
      {strip && p.capturesLoaded !== false && (
        <ClipStrip driveId={p.driveId} mount={p.mount} clips={p.clips} index={p.index} captures={p.captures} onPick={p.onPick} />
      )}
    </section>
  );
}

// --- clip strip -------------------------------------------------------------------------------

const stripImages = new Map<string, Map<string, string | null>>();

function latestCapture(captures: CaptureIndex[]): CaptureIndex | null {
  let best: CaptureIndex | null = null;
  for (const c of captures) if (!best || (c.capturedAt ?? "") > (best.capturedAt ?? "")) best = c;
  return best;
}

async function inPool<T>(items: T[], n: number, fn: (t: T) => Promise<void>): Promise<void> {
  let at = 0;
  await Promise.all(
    Array.from({ length: Math.min(n, items.length) }, async () => {
      while (at < items.length) await fn(items[at++]);
    }),
  );
}

function ClipStrip(p: {
  driveId: string;
  mount: string | null;
  clips: ViewerClip[];
  index: number;
  captures: CaptureIndex[];
  onPick: (i: number) => void;
}) {
  const [, redraw] = useState(0);
  const from = Math.max(0, p.index - 40),
    to = Math.min(p.clips.length, p.index + 41);
  const windowClips = p.clips.slice(from, to);
  const current = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    const off = listen<{ driveId?: string }>(AgentEvent.thumbnailsChanged, (e) => {
      if (e.payload?.driveId === p.driveId) {
        stripImages.delete(p.driveId);
        redraw((x) => x + 1);
      }
    });
    return () => void off.then((f) => f());
  }, [p.driveId]);
  useEffect(() => {
    current.current?.scrollIntoView?.({ inline: "center", block: "nearest" });
    let images = stripImages.get(p.driveId);
    if (!images) stripImages.set(p.driveId, (images = new Map()));
    const cap = latestCapture(p.captures);
    const keys = new Map((cap?.clips ?? []).map((e) => [e.path, e.key]));
    const todo = windowClips.filter((c) => !images!.has(c.treePath));
    const stored = todo.filter((c) => keys.has(c.treePath));
    const decode = p.mount ? todo.filter((c) => !keys.has(c.treePath)) : [];
    for (const c of [...stored, ...decode]) images.set(c.treePath, null);
    const done = () => redraw((x) => x + 1);
    void inPool(stored, 6, async (c) => {
      images!.set(c.treePath, await frameImage(p.driveId, cap!.captureId, keys.get(c.treePath)!, 0));
      done();
    });
    void inPool(decode, 2, async (c) => {
      const img = await decodeFrame(absolutePath(p.mount!, c.treePath), 0.5, null, false, {
        lutPath: "",
        cdlPath: "",
        colorMode: "direct",
      }).catch(() => null);
      images!.set(c.treePath, img ? "data:image/jpeg;base64," + img : null);
      done();
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the contact sheet loads once per drive, clip and capture list
  }, [p.driveId, p.index, p.captures]);
  const images = stripImages.get(p.driveId);
  return (
    <div className="lib-clip-strip" data-testid="clip-strip">
      {windowClips.map((c, k) => {
        const i = from + k,
          img = images?.get(c.treePath);
        return (
          <button
            key={c.treePath}
            type="button"
            ref={i === p.index ? current : undefined}
            aria-current={i === p.index}
            title={c.name}
            onClick={() => p.onPick(i)}
            data-path={c.treePath}
          >
            {img ? <img src={img} alt={c.name} /> : <span>{c.name.slice(0, 14)}</span>}
          </button>
        );
      })}
    </div>
  );
}
