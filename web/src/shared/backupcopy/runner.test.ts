// One destination's copy against an agent that refuses writes whose volume changed, as the
// native file commands do: a backup pulled after the last check before the MHL list still
// leaves no list in the folder it left behind.
import { beforeEach, describe, expect, it, vi } from "vitest";

const agent = vi.hoisted(() => ({
  pulled: false,
  pullAtStat: 0,
  stats: 0,
  written: [] as string[],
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
        copied: [{ rel: "A001/c.mov", dest: "/media/BK1/CARD/A001/c.mov", size: 4, checksum: "0123456789abcdef", verified_against_source: false, src_mtime_ms: null, dest_mtime_ms: null }],
        replaced: [], skipped: [], failed: [], unverified: [], bytes_copied: 4, cancelled: false, skipped_for_space: 0, read_back: true, skipped_placeholders: 0,
      };
    }
    if (cmd === "write_text_file" || cmd === "write_binary_file") {
      if (typeof args.volume === "string" && args.volume !== token()) throw `A drive went away. Nothing was written to ${String(args.path)}.`;
      agent.written.push(String(args.path));
      return null;
    }
    return null;
  }),
  listen: vi.fn(async () => async () => {}),
  emit: vi.fn(async () => {}),
}));
vi.mock("../hosted", () => ({ rpc: vi.fn(async () => ({ data: null, error: null })) }));

import { copyToDestination } from "./runner";

const options = {
  items: [{ rel: "A001/c.mov", source: "/media/CARD/A001/c.mov", dest: "/media/BK1/CARD/A001/c.mov", size: 4, checksum: null }],
  source: { driveId: "card", label: "CARD", mount: "/media/CARD" },
  dest: { driveId: "bk1", label: "BK1", mount: "/media/BK1" },
  readBack: true,
  records: true,
};

beforeEach(() => {
  Object.assign(agent, { pulled: false, pullAtStat: 0, stats: 0, written: [] });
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
});
