// The stills strip above the file hits: per drive (at most 8, in hit order) the hits whose clip
// has a stored still, once per still, at most 10 cells each.
import { useEffect, useState } from "react";
import type { FileHit } from "../../shared/search/fileIndex";
import { type StoredStill, stillImage, stillIndex } from "../../shared/stills/stillIndex";
import { openStillViewer, type StillViewerItem } from "../../shared/stills/viewer";
import { navigate } from "../frame/router";

interface Group {
  driveId: string;
  label: string;
  cells: { hit: FileHit; still: StoredStill }[];
}

export function groupByDrive(hits: FileHit[], max = 8): { driveId: string; label: string; hits: FileHit[] }[] {
  const groups: { driveId: string; label: string; hits: FileHit[] }[] = [];
  for (const h of hits) {
    let g = groups.find((x) => x.driveId === h.driveId);
    if (!g) {
      if (groups.length >= max) continue;
      groups.push((g = { driveId: h.driveId, label: h.driveLabel, hits: [] }));
    }
    g.hits.push(h);
  }
  return groups;
}

function Marked({ name, word }: { name: string; word: string | null }) {
  const at = word ? name.toLowerCase().indexOf(word) : -1;
  if (!word || at < 0) return <>{name}</>;
  return (
    <>
      {name.slice(0, at)}
      <mark>{name.slice(at, at + word.length)}</mark>
      {name.slice(at + word.length)}
    </>
  );
}

function Cell({ driveId, still }: { driveId: string; still: StoredStill }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    stillImage(driveId, still).then(
      (s) => alive && s && setSrc(s),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [driveId, still]);
  return src ? <img src={src} alt="" /> : <span className="sv-still-blank" />;
}

export function StillsStrip({ hits, word }: { hits: FileHit[]; word: string | null }) {
  const [groups, setGroups] = useState<Group[]>([]);
  useEffect(() => {
    let alive = true;
    void Promise.all(
      groupByDrive(hits).map(async (g) => {
        const idx = await stillIndex(g.driveId);
        const seen = new Set<string>();
        const cells: Group["cells"] = [];
        for (const hit of g.hits) {
          const still = idx.lookup(hit.path);
          if (!still) continue;
          const k = still.captureId + "/" + still.key;
          if (seen.has(k)) continue;
          seen.add(k);
          cells.push({ hit, still });
        }
        return { driveId: g.driveId, label: g.label, cells };
      }),
    ).then((gs) => alive && setGroups(gs.filter((g) => g.cells.length > 0)));
    return () => {
      alive = false;
    };
  }, [hits]);
  if (groups.length === 0) return null;
  return (
    <div className="sv-stills" data-testid="search-stills">
      {groups.map((g) => {
        const items: StillViewerItem[] = g.cells.map((c) => ({ driveId: g.driveId, path: c.hit.path, name: c.hit.name }));
        const show = (it: StillViewerItem) => navigate(["drive", it.driveId, "files"], { sel: it.path });
        return (
          <div key={g.driveId} className="sv-stills-group">
            <div className="sv-stills-head">
              {g.label} · {g.cells.length} {g.cells.length === 1 ? "clip" : "clips"}
            </div>
            <div className="sv-stills-row">
              {g.cells.slice(0, 10).map((c, i) => (
                <button key={c.hit.path} type="button" className="sv-still" onClick={() => openStillViewer(items, i, show)}>
                  <Cell driveId={g.driveId} still={c.still} />
                  <span>
                    <Marked name={c.hit.name} word={word} />
                  </span>
                </button>
              ))}
            </div>
            {g.cells.length > 10 && <div className="sv-stills-more">{g.cells.length - 10} more in the list below</div>}
          </div>
        );
      })}
    </div>
  );
}
