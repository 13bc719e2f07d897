// The capture panel's look preview: up to 10 sample clips of the drive rendered with their
// group's look (and as shot, beside, when the look has a LUT), and a rail of the clips of the
// group being edited. A drive that is not connected shows stored frames of the group instead.
// Also the report wizard's preview of one sample clip with the look it will be reported with.
import { useEffect, useMemo, useRef, useState } from "react";
import type { ClipCandidate } from "../capture/clips";
import { groupOf, type LookGroup } from "../capture/groups";
import {
  clipsOfGroup,
  decodeRail,
  lookSampleClip,
  oneClipLookKey,
  oneClipPreview,
  PreviewCache,
  previewKey,
  RAIL_DELAY_MS,
  sampleClips,
  storedFramesFor,
} from "../capture/preview";
import { previewDecode } from "../capture/runner";
import { frameImage, type CaptureIndex } from "../stills/store";

const JPEG = "data:image/jpeg;base64,";

export function LookPreview(p: {
  driveId: string;
  mount: string | null;
  clips: readonly ClipCandidate[];
  groups: LookGroup[];
  editing: number;
  captures: readonly CaptureIndex[];
}) {
  const { mount, clips, groups } = p;
  const cache = useRef(new PreviewCache()).current;
  const [, redraw] = useState(0);
  const bump = () => redraw((n) => n + 1);
  const sample = useMemo(() => sampleClips(clips), [clips]);
  const groupsKey = JSON.stringify(groups);
  const railClips = useMemo(() => clipsOfGroup(groups, p.editing, clips), [groupsKey, p.editing, clips]); // eslint-disable-line react-hooks/exhaustive-deps -- the groups are compared by their text (groupsKey)
  const keyOf = (c: ClipCandidate, size: "full" | "rail" | "before") => previewKey(c.path, groupOf(groups, c), size);

  // The sample, after the look and, for clips whose group has a LUT, before it.
  useEffect(() => {
    if (!mount) return;
    let live = true;
    const run = async (size: "full" | "before", want: ClipCandidate[]) => {
      if (want.length === 0) return;
      const failed = new Set<string>();
      const got = await previewDecode(mount, want, groups, "full", failed, { ungraded: size === "before" });
      for (const c of want) {
        const img = got.get(c.path);
        if (img) cache.put(keyOf(c, size), img);
        else cache.fail(keyOf(c, size));
      }
      if (live) bump();
    };
    void run(
      "full",
      sample.filter((c) => cache.wants(keyOf(c, "full"))),
    ).then(() =>
      run(
        "before",
        sample.filter((c) => groupOf(groups, c).lutPath !== "" && cache.wants(keyOf(c, "before"))),
      ),
    );
    return () => {
      live = false;
    };
  }, [mount, sample, groupsKey]); // eslint-disable-line react-hooks/exhaustive-deps -- the groups are compared by their text (groupsKey); keyOf is rebuilt each render

  // The edited group's rail, after a pause in the editing.
  useEffect(() => {
    if (!mount) return;
    let live = true;
    const timer = setTimeout(() => {
      const want = railClips.filter((c) => cache.wants(keyOf(c, "rail")));
      void decodeRail(
        want,
        async (batch) => {
          const failed = new Set<string>();
          const got = await previewDecode(mount, batch, groups, "rail", failed);
          for (const c of batch) {
            const img = got.get(c.path);
            if (img) cache.put(keyOf(c, "rail"), img);
            else cache.fail(keyOf(c, "rail"));
          }
          if (live) bump();
        },
        () => !live,
      );
    }, RAIL_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [mount, railClips]); // eslint-disable-line react-hooks/exhaustive-deps -- railClips already follows the groups; keyOf is rebuilt each render

  // Not connected: the group's stored frames.
  const [stored, setStored] = useState<{ path: string; src: string }[]>([]);
  useEffect(() => {
    if (mount) return;
    let live = true;
    const picks = storedFramesFor(railClips, p.captures);
    void Promise.all(picks.map(async (s) => ({ path: s.path, src: await frameImage(p.driveId, s.captureId, s.key, 0) }))).then((list) => {
      if (live) setStored(list.filter((x): x is { path: string; src: string } => x.src !== null));
    });
    return () => {
      live = false;
    };
  }, [mount, railClips, p.captures, p.driveId]);

  if (clips.length === 0) return null;
  const name = (c: { path: string }) => c.path.slice(c.path.lastIndexOf("/") + 1);
  if (!mount) {
    return (
      <div className="lib-look-preview" data-testid="look-preview">
        <div className="lib-look-rail" aria-label="Stored frames">
          {stored.map((s) => (
            <img key={s.path} src={s.src} alt={name(s)} title={s.path} />
          ))}
        </div>
      </div>
    );
  }
  const shown = (c: ClipCandidate, size: "full" | "rail" | "before") => {
    const img = cache.get(keyOf(c, size));
    if (img) return <img src={JPEG + img} alt={name(c) + (size === "before" ? " as shot" : "")} title={c.path} />;
    return (
      <span className={"lib-look-cell" + (cache.hasFailed(keyOf(c, size)) ? " failed" : "")} title={c.path}>
        {name(c)}
      </span>
    );
  };
  return (
    <div className="lib-look-preview" data-testid="look-preview">
      <div className="lib-look-sample" aria-label="Look preview">
        {sample.map((c) => (
          <figure key={c.path}>
            {groupOf(groups, c).lutPath !== "" && shown(c, "before")}
            {shown(c, "full")}
            <figcaption>{name(c)}</figcaption>
          </figure>
        ))}
      </div>
      <div className="lib-look-rail" aria-label="This group's clips">
        {railClips.slice(0, 16).map((c) => (
          <span key={c.path}>{shown(c, "rail")}</span>
        ))}
      </div>
    </div>
  );
}

/** One sample clip of the drive rendered with a group's look, again whenever the look changes. */
export function OneClipLookPreview(p: { mount: string | null; clips: readonly ClipCandidate[]; group: LookGroup }) {
  const sample = useMemo(() => lookSampleClip(p.clips), [p.clips]);
  const lookKey = oneClipLookKey(p.group);
  const want = p.mount && sample ? JSON.stringify([p.mount, sample.path, lookKey]) : null;
  const [done, setDone] = useState<{ want: string; image: string | null } | null>(null);
  useEffect(() => {
    if (!p.mount || !sample || !want) return;
    let live = true;
    void oneClipPreview(p.mount, sample, p.group).then(
      (image) => {
        if (live) setDone({ want, image });
      },
      () => {
        if (live) setDone({ want, image: null });
      },
    );
    return () => {
      live = false;
    };
  }, [want]); // eslint-disable-line react-hooks/exhaustive-deps -- want holds the mount, the clip and the look
  if (!sample) return null;
  const image = want && done?.want === want ? done.image : null;
  return (
    <div className="lib-look-one" data-testid="one-clip-preview" title={sample.path}>
      {want && done?.want !== want ? (
        <p className="lib-note">Rendering preview…</p>
      ) : image ? (
        <img src={JPEG + image} alt="LUT preview" />
      ) : (
        <p className="lib-note">Preview unavailable. Connect the drive to render.</p>
      )}
    </div>
  );
}
