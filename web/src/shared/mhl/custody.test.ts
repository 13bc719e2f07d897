import { describe, expect, it } from "vitest";
import {
  folderRel,
  generationDescription,
  generationMetadata,
  manifestDescription,
  manifestMetadata,
  recordManifests,
  provenanceKey,
  type RecordDeps,
} from "./custody";
import type { MhlEntry, ParsedMhl } from "./parse";
import type { MhlVerifyReport } from "./verify";

const e = (path: string): MhlEntry => ({ path, size: 1, xxhash64: "0123456789abcdef", md5: null, sha1: null });
const list = (o: Partial<ParsedMhl> = {}): ParsedMhl => ({
  tool: "Hedge",
  username: "ana",
  hostname: "mac",
  startDate: "2024-05-01T09:00:00Z",
  finishDate: null,
  process: "transfer",
  entries: [e("a"), e("b"), e("c")],
  primaryHash: "xxhash64",
  ...o,
});
const report = (o: Partial<MhlVerifyReport> = {}): MhlVerifyReport => ({
  total: 3,
  ok: 3,
  mismatch: 0,
  missing: 0,
  unreadable: 0,
  placeholder: 0,
  problems: [],
  cancelled: false,
  ...o,
});
const M = "/Volumes/CARD";
const base = {
  parsed: list(),
  report: null,
  mhlPath: `${M}/A001/A001.mhl`,
  mountPoint: M,
  generationCount: 1,
  hasProvenance: false,
  chain: null,
};

describe("manifest records", () => {
  it.each([
    [{ report: report() }, "Verified A001 against MHL from Hedge: 3 files intact"],
    [{ report: report({ ok: 1, mismatch: 1, missing: 1 }) }, "Verified A001 against MHL from Hedge: 1 mismatch, 1 missing of 3"],
    [
      { report: report({ ok: 0, mismatch: 1, missing: 0, unreadable: 2 }) },
      "Verified A001 against MHL from Hedge: 1 mismatch, 0 missing, 2 unreadable of 3",
    ],
    [{ report: report({ ok: 2, placeholder: 1 }) }, "Verified A001 against MHL from Hedge: 2 files intact. 1 file not on this drive"],
    [
      { parsed: list({ tool: null, entries: [e("a")] }) },
      "MHL manifest from an offload tool for A001 attached: 1 file (not machine-verified)",
    ],
    [{ mhlPath: `${M}/root.mhl` }, "MHL manifest from Hedge for root.mhl attached: 3 files (not machine-verified)"],
    [{ mhlPath: "/tmp/x.mhl", report: report() }, "Verified x.mhl against MHL from Hedge: 3 files intact"],
    [
      { report: report(), chain: { status: "intact", generations: 2 } },
      "Verified A001 against MHL from Hedge: 3 files intact. Provenance chain intact (2 generations)",
    ],
    [
      { chain: { status: "mismatch", generations: 2 } },
      "MHL manifest from Hedge for A001 attached: 3 files (not machine-verified). Provenance chain mismatch",
    ],
  ] as const)("%j", (o, text) => expect(manifestDescription({ ...base, ...o })).toBe(text));

  it("metadata: verified counts, problems sample, chain, offload date only when attached outside a chain", () => {
    const problems = Array.from({ length: 30 }, (_, k) => ({ path: `p${k}`, status: "mismatch" as const, expected: "", actual: null }));
    const m = manifestMetadata({
      ...base,
      report: report({ ok: 0, mismatch: 30, total: 30, problems }),
      generationCount: 2,
      hasProvenance: true,
      chain: { status: "intact", generations: 2 },
    });
    expect(m).toMatchObject({
      source: "mhl_import",
      folder: "A001",
      manifest_name: "A001.mhl",
      generation_count: 2,
      verification_status: "mismatch",
      mismatch_count: 30,
      verified: { ok: 0, mismatch: 30, missing: 0, unreadable: 0, placeholder: 0 },
      chain: { status: "intact", generations: 2 },
      problem_count: 30,
      hash: "xxhash64",
      entry_count: 3,
      author: "ana",
      manifest_date: "2024-05-01T09:00:00Z",
    });
    expect((m.problems as unknown[]).length).toBe(25);
    expect("offload_date" in m).toBe(false);
    const attached = manifestMetadata(base);
    expect(attached).toMatchObject({ verified: null, offload_date: "2024-05-01T09:00:00Z" });
    expect("generation_count" in attached || "verification_status" in attached || "chain" in attached).toBe(false);
  });

  it("folders relative to the mount point", () => {
    expect([folderRel(`${M}/x.mhl`, M), folderRel(`${M}/B002/ascmhl/0001_B002.mhl`, M), folderRel("/elsewhere/x.mhl", M)]).toEqual([
      "",
      "B002",
      null,
    ]);
  });
});

describe("generation records", () => {
  const g = { parsed: list(), generation: 1, generationCount: 2, mhlPath: `${M}/B002/ascmhl/0001_B002.mhl`, mountPoint: M };
  it.each([
    [{}, "ana offloaded 3 files to B002 (Hedge). Recorded from the drive's MHL chain."],
    [{ parsed: list({ username: null, process: "verify", tool: null }) }, "3 files verified to B002. Recorded from the drive's MHL chain."],
    [
      { parsed: list({ process: "in-place", entries: [e("a")] }) },
      "ana recorded 1 file to B002 (Hedge). Recorded from the drive's MHL chain.",
    ],
  ] as const)("%j", (o, text) => expect(generationDescription({ ...g, ...o })).toBe(text));
  it("metadata", () => {
    expect(generationMetadata(g)).toMatchObject({
      generation: 1,
      generation_count: 2,
      manifest_name: "0001_B002.mhl",
      folder: "B002",
      verified: null,
      offload_date: "2024-05-01T09:00:00Z",
    });
  });
});

describe("recordManifests", () => {
  const chainItem = {
    path: `${M}/B002/ascmhl/0002_B002.mhl`,
    parsed: list(),
    generations: 2,
    chainStatus: "intact" as const,
    report: report(),
    chain: [1, 2].map((gen) => ({ gen, path: `${M}/B002/ascmhl/000${gen}_B002.mhl`, parsed: list() })),
  };
  const single = { path: `${M}/A001/A001.mhl`, parsed: list(), generations: 1, chainStatus: null, report: undefined };
  function fake(known: string[], failOn?: string) {
    const log: string[] = [];
    const deps: RecordDeps = {
      provenanceKeys: async () => new Set(known),
      attach: async (i) => {
        if (i.mhlPath === failOn) throw new Error("refused");
        log.push("m:" + i.mhlPath.split("/").pop() + ":" + (i.report ? "r" : "-") + ":" + (i.chain?.status ?? "-"));
      },
      attachGeneration: async (i) => void log.push("g:" + i.generation),
      apply: async (_d, ms) => void log.push("apply:" + ms.length),
    };
    return { deps, log };
  }
  const who = { driveId: "d", userId: "u", teamId: null, mountPoint: M };

  it("writes each generation once, then the manifest; applies the checksums after", async () => {
    const first = fake([]);
    expect(await recordManifests({ ...who, items: [single, chainItem] }, first.deps)).toBe(2);
    expect(first.log).toEqual(["m:A001.mhl:-:-", "g:1", "g:2", "m:0002_B002.mhl:r:intact", "apply:2"]);
    const again = fake([provenanceKey("B002", "0001_B002.mhl"), provenanceKey("B002", "0002_B002.mhl")]);
    expect(await recordManifests({ ...who, items: [chainItem, chainItem] }, again.deps)).toBe(2);
    expect(again.log).toEqual(["m:0002_B002.mhl:r:intact", "m:0002_B002.mhl:r:intact", "apply:2"]);
  });

  it("a refused record stops the run with its error; unread items are skipped", async () => {
    const f = fake([], single.path);
    await expect(recordManifests({ ...who, items: [{ ...single, parsed: null }, chainItem, single] }, f.deps)).rejects.toThrow("refused");
    expect(f.log).toEqual(["g:1", "g:2", "m:0002_B002.mhl:r:intact"]);
  });
});
