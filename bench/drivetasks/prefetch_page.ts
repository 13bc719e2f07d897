// The page side of the prefetch bench: the pages' own hosted client and prefetch pass, with the
// tree cache's write answered by the bench server (it stores each payload as a file).
import { initHosted, signInWithPassword } from "../../web/src/shared/hosted";
import { setTreeCacheInvoke } from "../../web/src/shared/scans/treeCache";
import { prefetchTrees } from "../../web/src/popover/scans/prefetch";

declare global {
  interface Window { fcBench: { setup: (url: string, key: string, sink: string) => Promise<void>; run: (ids: string[]) => Promise<unknown> } }
}

window.fcBench = {
  async setup(url, key, sink) {
    initHosted({ page: "popover", settings: { url, anonKey: key }, storage: window.localStorage });
    await signInWithPassword("test@fennelcrag.test", "Fennel-Crag-Test-1!");
    setTreeCacheInvoke(async (cmd, args) => {
      if (cmd === "tree_cache_has") return false;
      if (cmd === "tree_cache_write") {
        const a = args as { key: string; payload: string };
        const r = await fetch(sink + "/write/" + encodeURIComponent(a.key), { method: "POST", body: a.payload });
        if (!r.ok) throw new Error("sink refused");
        return null;
      }
      throw new Error("unexpected " + cmd);
    });
  },
  run: (ids) => prefetchTrees(ids),
};

// Time of each step for one tree, for reading the figures (PROBE=1).
import { downloadObject } from "../../web/src/shared/hosted";
import { objectText } from "../../web/src/shared/scans/treeCache";
(window as unknown as { fcProbe: unknown }).fcProbe = async (path: string, sink: string) => {
  const t0 = performance.now();
  const bytes = await downloadObject("drive-trees", path);
  const t1 = performance.now();
  const text = await objectText(bytes);
  const t2 = performance.now();
  await fetch(sink + "/write/probe", { method: "POST", body: text });
  return { downloadMs: t1 - t0, gunzipMs: t2 - t1, handOverMs: performance.now() - t2, chars: text.length };
};
