// The level a focus and grouping show, laid out in time slices and cached per tree index, and the
// parts of it the drawing and the pointer work from.
import { useEffect, useMemo, useRef, useState } from "react";
import { quadtree, type Quadtree } from "d3-quadtree";
import { runSliced } from "../search/fileIndex";
import type { MapIndex } from "./mapIndex";
import { type Bubble, type Grouping, type Level, dustRing, layoutSteps, pickHeroes, settledHalo } from "./layout";

const levelCache = new WeakMap<MapIndex, Map<string, Level>>();
function levelsOf(index: MapIndex): Map<string, Level> {
  let m = levelCache.get(index);
  if (!m) levelCache.set(index, (m = new Map()));
  return m;
}

/** What the map shows before the first level is laid out. */
export const EMPTY_LEVEL: Level = { focus: "", grouping: "type", clusters: [], bytes: 0, count: 0, truncated: false };

/**
 * The level of a focus and grouping: the cached one at once, else laid out in time slices (the
 * page stays responsive on large trees) while the previous level stays shown.
 */
export function useLevel(index: MapIndex, focus: string, grouping: Grouping): Level | null {
  const key = grouping + "|" + focus;
  const cached = levelsOf(index).get(key) ?? null;
  const [done, setDone] = useState<{ index: MapIndex; key: string; level: Level } | null>(null);
  const shown = useRef<{ index: MapIndex; level: Level } | null>(null);
  useEffect(() => {
    if (levelsOf(index).has(key)) return;
    const token = { cancelled: false };
    void runSliced(layoutSteps(index, focus, grouping), token).then((level) => {
      if (!level) return;
      levelsOf(index).set(key, level);
      setDone({ index, key, level });
    });
    return () => {
      token.cancelled = true;
    };
  }, [index, key, focus, grouping]);
  const level = cached ?? (done && done.index === index && done.key === key ? done.level : null);
  if (level) shown.current = { index, level };
  return level ?? (shown.current?.index === index ? shown.current.level : null);
}

/** A level's bubbles in its order, the ones named on the map, their index by place, the largest radius and each cluster's dust ring. */
export function useLevelParts(level: Level) {
  const bubbles = useMemo(() => level.clusters.flatMap((c) => c.bubbles), [level]);
  const heroes = useMemo(() => pickHeroes(bubbles), [bubbles]);
  const hits: Quadtree<Bubble> = useMemo(
    () =>
      quadtree<Bubble>()
        .x((b) => b.x)
        .y((b) => b.y)
        .addAll(bubbles),
    [bubbles],
  );
  const maxR = useMemo(() => bubbles.reduce((m, b) => Math.max(m, b.r), 0), [bubbles]);
  const dust = useMemo(() => new Map(level.clusters.map((c) => [c.path, dustRing(c, settledHalo(c))])), [level]);
  return { bubbles, heroes, hits, maxR, dust };
}
