// One destination's copy against an agent that refuses writes whose volume changed, as the
// native file commands do, and that reads files for `verify_mhl` from a table of their
// checksums: a backup pulled after the last check before the MHL list still leaves no list in
// the folder it left behind, and the list names the files an earlier run left there.
import { beforeEach, describe, expect, it, vi } from "vitest";

const agent = vi.hoisted(() => ({
  pulled: false,
  pullAtStat: 0,
  stats: 0,
  written: [] as string[],
  texts: [] as string[],
  files: {} as Record<string, string>,
  verifies: [] as { mountPoint: string; paths: string[] }[],
  // Called while a `verify_mhl` runs (a Stop pressed then); `cancel_backup_copy` marks the run.
  duringVerify: null as null | (() => Promise<void>),
  copyCancelled: false,
}));

vi.mock("../shell/ipc", () => ({
  invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    const token = () => (agent.pulled ? "1:2049:/" : "40:2065:/media/BK1");
    if (cmd === "stat_file") {
      const answer = { size: 0, created: null, modified: null, volume: token() };
      if (++agent.stats === agent.pullAtStat) agent.pulled = true;
      return answer;
    }
    if (cmd === "copy_backup_files") {
      return {
        copied: [
          {
            rel: "A001/c.mov",
            dest: "/media/BK1/CARD/A001/c.mov",
            size: 4,
            checksum: "0123456789abcdef",
            verified_against_source: false,
            src_mtime_ms: null,
            dest_mtime_ms: null,
          },
        ],
        replaced: [],
        skipped: [],
        failed: [],
        unverified: [],
        bytes_copied: 4,
        cancelled: false,
        skipped_for_space: 0,
        read_back: true,
        skipped_placeholders: 0,
      };
    }
    if (cmd === "write_text_file" || cmd === "write_binary_file") {
      if (typeof args.volume === "string" && args.volume !== token())
        throw `A drive went away. Nothing was written to ${String(args.path)}.`;
      agent.written.push(String(args.path));
      agent.texts.push(String(args.contents));
      return null;
    }
    if (cmd === "cancel_backup_copy") {
      agent.copyCancelled = true;
      return null;
    }
    if (cmd === "verify_mhl") {
      await agent.duringVerify?.();
      // Only a read in the copy's slot is reached by the copy's Stop; it ends with nothing read.
      if (agent.copyCancelled && args.forCopy === true) return { total: 0, ok: 0, problems: [], cancelled: true };
      const expected = args.expected as { path: string; xxhash64: string }[];
      agent.verifies.push({ mountPoint: String(args.mountPoint), paths: expected.map((e) => e.path) });
      const problems = expected.flatMap((e): { path: string; status: string; expected: string; actual: string | null }[] => {
        const actual = agent.files[`${String(args.baseDir)}/${e.path}`];
        if (actual === undefined) return [{ path: e.path, status: "missing", expected: e.xxhash64, actual: null }];
        return actual === e.xxhash64 ? [] : [{ path: e.path, status: "mismatch", expected: e.xxhash64, actual }];
      });
      return { total: expected.length, ok: expected.length - problems.length, problems, cancelled: false };
    }
    return null;
  }),
  listen: vi.fn(async () => async () => {}),
  emit: vi.fn(async () => {}),
}));
vi.mock("../hosted", () => ({ rpc: vi.fn(async () => ({ data: null, error: null })) }));

import { parseMhl } from "../mhl/parse";
import { cancelBackupCopy, copyToDestination, endRun, startRun } from "./runner";

const options = {
  items: [{ rel: "A001/c.mov", source: "/media/CARD/A001/c.mov", dest: "/media/BK1/CARD/A001/c.mov", size: 4, checksum: null }],
  source: { driveId: "card", label: "CARD", mount: "/media/CARD" },
  dest: { driveId: "bk1", label: "BK1", mount: "/media/BK1" },
  readBack: true,
  records: true,
};

beforeEach(() => {
  Object.assign(agent, {
    pulled: false,
    pullAtStat: 0,
    stats: 0,
    written: [],
    texts: [],
    files: {},
    verifies: [],
    duringVerify: null,
    copyCancelled: false,
  });
  // A new run clears the Stop of the one before.
  startRun({ driveId: "card", ownerKey: "bk1", label: "BK1", readBack: true, pieces: [], etaSecs: null });
  endRun();
});

describe("the MHL list after a copy", () => {
  it("is written on the backup that stayed", async () => {
    await copyToDestination(options);
    expect(agent.written).toEqual([expect.stringMatching(/^\/media\/BK1\/CARD_fennelcrag_\d{8}_\d{6}\.mhl$/)]);
  });

  it("names the backup's volume, so a drive pulled after the last check gets no list in its empty folder", async () => {
    // The third look at the volume is the check just before the list; the drive goes right after it.
    agent.pullAtStat = 3;
    await copyToDestination(options);
    expect(agent.stats).toBe(3);
    expect(agent.written).toEqual([]);
  });

  it("after a run killed before its list, the next run's list names every file of the source on the backup", async () => {
    const item = (rel: string, checksum: string | null) => ({
      rel,
      source: `/media/CARD/${rel}`,
      dest: `/media/BK1/CARD/${rel}`,
      size: 4,
      checksum,
    });
    Object.assign(agent.files, {
      // Landed by the killed run: one the comparison knows the checksum of, one it does not.
      "/media/CARD/A001/a.mov": "1111111111111111",
      "/media/BK1/CARD/A001/a.mov": "1111111111111111",
      "/media/CARD/A001/b.mov": "2222222222222222",
      "/media/BK1/CARD/A001/b.mov": "2222222222222222",
      // On the backup under the source's name, but other bytes: not vouched for.
      "/media/CARD/A001/d.mov": "4444444444444444",
      "/media/BK1/CARD/A001/d.mov": "5555555555555555",
    });
    await copyToDestination({
      ...options,
      present: [
        item("A001/a.mov", "1111111111111111"),
        item("A001/b.mov", null),
        item("A001/d.mov", null),
        item("A001/gone.mov", "6666666666666666"),
      ],
    });
    expect(agent.verifies).toEqual([
      { mountPoint: "/media/CARD", paths: ["A001/b.mov", "A001/d.mov"] },
      { mountPoint: "/media/BK1", paths: ["CARD/A001/a.mov", "CARD/A001/b.mov", "CARD/A001/d.mov", "CARD/A001/gone.mov"] },
    ]);
    expect(agent.written).toHaveLength(1);
    expect(parseMhl(agent.texts[0]).entries.map((e) => [e.path, e.xxhash64])).toEqual([
      ["CARD/A001/a.mov", "1111111111111111"],
      ["CARD/A001/b.mov", "2222222222222222"],
      ["CARD/A001/c.mov", "0123456789abcdef"],
    ]);
  });

  it("a Stop while the files an earlier run left are read back ends that read and the run stops early", async () => {
    Object.assign(agent.files, {
      "/media/CARD/A001/a.mov": "1111111111111111",
      "/media/BK1/CARD/A001/a.mov": "1111111111111111",
    });
    agent.duringVerify = cancelBackupCopy;
    const report = await copyToDestination({
      ...options,
      present: [{ rel: "A001/a.mov", source: "/media/CARD/A001/a.mov", dest: "/media/BK1/CARD/A001/a.mov", size: 4, checksum: null }],
    });
    expect(agent.copyCancelled).toBe(true);
    expect(agent.verifies).toEqual([]);
    expect(report.cancelled).toBe(true);
    // What this run copied and read back is still listed.
    expect(parseMhl(agent.texts[0]).entries.map((e) => e.path)).toEqual(["CARD/A001/c.mov"]);
  });
});
