// A file's stills in the file details panel: the hero frame of a video clip on a connected drive,
// master stills, the slate and the stored frames (opening the viewer or the lightbox), and the
// information rows. `StillLightbox` is also the still viewer other views open with their items.
import { useEffect, useState, type ReactNode } from "react";
import { emit, errorText, invoke, listen, revealItems } from "../../shared/shell";
import { Button, ContextMenu, Dialog } from "../../shared/ui";
import { AgentEvent } from "../../shared/frame/events";
import { cloudSyncEnabled } from "../../shared/settings/store";
import { absolutePath, decoderFor, extOf, isVideoClip } from "../../shared/capture/clips";
import { normaliseSqueeze } from "../../shared/capture/groups";
import {
  downloadPaths,
  findClipStills,
  frameImage,
  readMasterPreview,
  readThumbSlate,
  thumbFilePath,
  type CaptureIndex,
} from "../../shared/stills";
import { navigate } from "../frame/router";
import { useUserId } from "./data";
import "./stills.css";
import { decodeFrame, framePosition, infoRows, mergeMeta, setPoster, SQUEEZES, storedFrameFraction, type Meta } from "./viewer";

export interface LightboxItem {
  src: string;
  title?: string;
  path?: string;
}

/** Full-window pictures stepping with the arrows, closing with Escape; with a show-file action. */
export function StillLightbox(p: { items: LightboxItem[]; start: number; onClose: () => void; onShowFile?: (item: LightboxItem) => void }) {
  const [at, setAt] = useState(p.start);
  const count = p.items.length;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "ArrowLeft") setAt((i) => Math.max(0, i - 1));
      else if (e.key === "ArrowRight") setAt((i) => Math.min(count - 1, i + 1));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [count]);
  const item = p.items[at];
  if (!item) return null;
  return (
    <Dialog
      open
      onOpenChange={(o) => !o && p.onClose()}
      title={item.title || "Still"}
      label="Still"
      noClose
      className="lib-lightbox"
      footer={
        <>
          <span className="lib-lightbox-count">
            {at + 1} of {count}
          </span>
          {p.onShowFile && <Button onClick={() => p.onShowFile!(item)}>Show file</Button>}
          <Button onClick={p.onClose}>Close</Button>
        </>
      }
    >
      <img src={item.src} alt={item.title ?? ""} />
    </Dialog>
  );
}

/** Stills asked of the account this session (drive id and tree path). */
const pulled = new Set<string>();

/** A master still of the clip as `find_master_still` answers it: `file` is the kept still, `path` the clip. */
interface MasterRecord {
  key: string;
  path?: string;
  file?: string;
  fraction?: number | null;
  savedAt?: string;
}

/** The hero frame's note on the clip's masters, and the newest one's file for "Reveal". */
export function masterNote(masters: readonly MasterRecord[]): { text: string; newest: string | null } | null {
  const kept = masters.filter((m) => typeof m.file === "string" && m.file !== "");
  if (kept.length === 0) return null;
  const newest = kept.reduce((a, b) => ((b.savedAt ?? "") > (a.savedAt ?? "") ? b : a));
  return { text: kept.length === 1 ? "Master still saved" : `${kept.length} master stills saved`, newest: newest.file ?? null };
}

interface Tile {
  src: string;
  label: string;
  title: string;
  reveal: () => Promise<string | null>;
  revealText: string;
  /** Where the frame was taken, for opening the viewer there. */ at?: number;
}

export interface FileStillsProps {
  driveId: string;
  treePath: string;
  mount: string | null;
  captures: readonly CaptureIndex[];
  scanId?: string | null;
  size?: number | null;
  created?: number | null;
  modified?: number | null;
  dataless?: boolean;
  /** The snapshot's clip metadata of the file. */
  meta?: Meta | null;
  /** The location map of the clip, shown before the information rows (which then leave out "Location"). */
  map?: ReactNode;
}

/** The stills section and information rows of one file. */
export function FileStillsSection(p: FileStillsProps) {
  const name = p.treePath.slice(p.treePath.lastIndexOf("/") + 1);
  const decoder = decoderFor(name) ?? "native";
  const video = decoderFor(name) !== null && isVideoClip({ ext: extOf(name), decoder });
  const hit = findClipStills(p.captures, p.treePath, p.scanId);
  const [tiles, setTiles] = useState<Tile[]>([]);
  const [box, setBox] = useState<number | null>(null);
  const [reload, setReload] = useState(0);
  const [masters, setMasters] = useState<MasterRecord[]>([]);
  const userId = useUserId();
  // A poster set, a sync or a master kept elsewhere changes the stills under the same capture and key.
  useEffect(() => {
    const off = listen<{ driveId?: string }>(AgentEvent.thumbnailsChanged, (e) => {
      if (e.payload?.driveId === p.driveId) setReload((x) => x + 1);
    });
    return () => void off.then((f) => f());
  }, [p.driveId]);
  const still = !video && decoderFor(name) !== null;
  // A still without a stored entry: bring its frames down from the account once, when the
  // user syncs stills, and look again when any were written.
  useEffect(() => {
    if (!still || hit || !userId || !cloudSyncEnabled(userId)) return;
    const k = p.driveId + "\n" + p.treePath;
    if (pulled.has(k)) return;
    pulled.add(k);
    let live = true;
    downloadPaths(p.driveId, [p.treePath]).then(
      (n) => {
        if (n <= 0) return;
        void emit(AgentEvent.thumbnailsChanged, { driveId: p.driveId }).catch(() => {});
        if (live) setReload((x) => x + 1);
      },
      (e) => console.warn("[cloud-thumbs] pulling a still failed", e),
    );
    return () => {
      live = false;
    };
  }, [still, hit === null, userId, p.driveId, p.treePath]); // eslint-disable-line react-hooks/exhaustive-deps -- pulls once a still is known to be missing locally; the hit object is new each render
  useEffect(() => {
    let live = true;
    void (async () => {
      const out: Tile[] = [];
      let kept: MasterRecord[] = [];
      const identity =
        p.size != null && p.modified != null ? { driveId: p.driveId, treePath: p.treePath, size: p.size, mtimeMs: p.modified } : null;
      if (identity) {
        kept = (await invoke<MasterRecord[]>("find_master_still", identity).catch(() => [])) ?? [];
        for (const m of kept) {
          const src = await readMasterPreview({ driveId: p.driveId, key: m.key, fraction: m.fraction ?? 0 }).catch(() => null);
          if (src)
            out.push({
              src,
              label: "Master",
              title: "View larger",
              reveal: async () => m.file || null,
              revealText: "Reveal TIFF in Finder",
            });
        }
      }
      if (hit) {
        const { capture, entry } = hit;
        const ref = { driveId: p.driveId, captureId: capture.captureId, key: entry.key };
        if (entry.slate) {
          const s = await readThumbSlate(p.driveId, capture.captureId, entry.key).catch(() => null);
          if (s)
            out.push({
              src: "data:image/jpeg;base64," + s,
              label: "Slate",
              title: "View larger",
              reveal: () => thumbFilePath({ ...ref, frame: -1 }),
              revealText: "Reveal in Finder",
            });
        }
        for (let f = 0; f < entry.frames; f++) {
          const src = await frameImage(p.driveId, capture.captureId, entry.key, f, entry.hires === true);
          if (src)
            out.push({
              src,
              label: "",
              title: entry.hires ? "View full resolution" : "View larger",
              reveal: () => thumbFilePath({ ...ref, frame: f }),
              revealText: "Reveal in Finder",
              at: storedFrameFraction(f, entry.frames),
            });
        }
      }
      if (live) {
        setTiles(out);
        setMasters(kept);
      }
    })();
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the tiles follow the capture's ids, not the hit object rebuilt each render
  }, [p.driveId, p.treePath, hit?.capture.captureId, hit?.entry.key, reload]);

  const meta = mergeMeta(p.meta ?? null, (hit?.entry.meta ?? null) as Meta | null);
  const rows = infoRows({ treePath: p.treePath, size: p.size, created: p.created, modified: p.modified }, meta, !!p.map);
  const stored = tiles.length > 0;
  const openViewer = (at?: number) => navigate(["drive", p.driveId, "stills"], { sel: p.treePath, at });
  return (
    <div className="lib-file-stills" data-testid="file-stills">
      <h3>{name}</h3>
      {p.dataless && <p>Online-only · not downloaded to this Mac</p>}
      {video && p.mount && (
        <HeroFrame
          {...p}
          hasEntry={hit !== null}
          masters={masters}
          onPoster={async (fraction, squeeze) => {
            if (!hit) return;
            await setPoster({
              driveId: p.driveId,
              captureId: hit.capture.captureId,
              key: hit.entry.key,
              path: absolutePath(p.mount!, p.treePath),
              treePath: p.treePath,
              fraction,
              hires: hit.entry.hires === true,
              anamorphic: squeeze,
              userSync: true,
            });
            setReload((x) => x + 1);
          }}
          onGrab={() => openViewer()}
        />
      )}
      <div className="lib-tiles">
        {tiles.map((t, i) => (
          <ContextMenu
            key={i}
            items={[
              {
                label: t.revealText,
                onSelect: () =>
                  void t
                    .reveal()
                    .then((path) => (path ? revealItems(path) : undefined))
                    .catch(() => {}),
              },
            ]}
          >
            <button type="button" title={t.title} onClick={() => (p.mount ? openViewer(t.at) : setBox(i))}>
              <img src={t.src} alt={t.label || name} />
              {t.label && <span>{t.label}</span>}
            </button>
          </ContextMenu>
        ))}
      </div>
      {!video && p.mount && (
        <button type="button" onClick={() => openViewer()}>
          Grab stills
        </button>
      )}
      {p.map}
      <dl className="lib-info-rows">
        {rows.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      {!stored && (
        <p className="lib-empty">
          No preview stored for this file.{" "}
          {p.mount
            ? "Use “Generate stills” above, or turn on “Capture thumbnails” in Settings and re-snapshot."
            : "Connect the drive and generate stills to see frames here."}
        </p>
      )}
      {box !== null && (
        <StillLightbox items={tiles.map((t) => ({ src: t.src, title: t.label || name }))} start={box} onClose={() => setBox(null)} />
      )}
    </div>
  );
}

function HeroFrame(
  p: FileStillsProps & {
    hasEntry: boolean;
    masters: readonly MasterRecord[];
    onPoster: (fraction: number, squeeze: string | null) => Promise<void>;
    onGrab: () => void;
  },
) {
  const path = absolutePath(p.mount!, p.treePath);
  const [pos, setPos] = useState(0.5);
  const [squeeze, setSqueeze] = useState("auto");
  const [img, setImg] = useState<string | null>(null);
  const [note, setNote] = useState("");
  const fraction = framePosition(pos, 0).fraction;
  const kept = masterNote(p.masters);
  useEffect(() => {
    let live = true;
    decodeFrame(path, fraction, normaliseSqueeze(squeeze), false, { lutPath: "", cdlPath: "", colorMode: "direct" }).then(
      (b) => live && setImg("data:image/jpeg;base64," + b),
      (e) => live && setNote("Preview unavailable · " + errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [path, fraction, squeeze]);
  return (
    <div className="lib-hero">
      <h4>Hero frame</h4>
      <ContextMenu items={[{ label: "Reveal clip in Finder", onSelect: () => void revealItems(path).catch(() => {}) }]}>
        <div className="lib-hero-tile" data-testid="hero-tile">
          {img && <img src={img} alt="Hero frame" />}
        </div>
      </ContextMenu>
      <input
        type="range"
        aria-label="Hero position"
        min={0}
        max={1000}
        value={Math.round(pos * 1000)}
        onChange={(e) => setPos(Number(e.target.value) / 1000)}
      />
      <span>{Math.round(pos * 100)}%</span>
      <button type="button" onClick={p.onGrab}>
        Grab stills
      </button>
      {p.hasEntry && (
        <button
          type="button"
          onClick={() =>
            void p.onPoster(fraction, normaliseSqueeze(squeeze)).then(
              () => setNote("Poster updated"),
              (e) => setNote(errorText(e)),
            )
          }
        >
          Set as poster
        </button>
      )}
      <span role="group" aria-label="Squeeze">
        <button type="button" aria-pressed={squeeze === "auto"} onClick={() => setSqueeze("auto")}>
          Auto
        </button>
        {SQUEEZES.map((s) => (
          <button key={s} type="button" aria-pressed={squeeze === s} onClick={() => setSqueeze(s)}>
            {s}×
          </button>
        ))}
      </span>
      {kept && (
        <p className="lib-master-note" data-testid="master-note">
          {kept.text}{" "}
          {kept.newest && (
            <Button size="sm" variant="quiet" title={kept.newest} onClick={() => void revealItems(kept.newest!).catch(() => {})}>
              Reveal
            </Button>
          )}
        </p>
      )}
      {note && <p role="status">{note}</p>}
    </div>
  );
}
