// The MHL reader, chain check, driver and writer against lists written the way other tools
// write them (tests/fixtures/mhl; checksums made by xxhsum, md5sum, sha1sum and sha512sum).
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  buildMhl,
  discoverDriveManifests,
  mhlBaseDir,
  pickAndParseMhls,
  mhlFileName,
  parseMhl,
  saveMhl,
  setMhlDeps,
  unionMhlGenerations,
  verifyManifests,
  verifyMhlAgainstDrive,
  writeCopyMhl,
  type MhlVerifyReport,
  type ParsedMhl,
} from "./index";
import { c4Id, chainStatus } from "./chain";

const FIXTURES = resolve(__dirname, "../../../../tests/fixtures/mhl");
const read = (rel: string) => readFileSync(join(FIXTURES, rel), "utf8");

// Standard-form XXH64 of every fixture file, as xxhsum printed it.
const XXH64 = new Map(
  read("expected_xxh64.tsv")
    .trim()
    .split("\n")
    .map((l) => l.split("\t") as [string, string]),
);
const REF_LIST = "drive/A001/A001_2024-05-01_093000.mhl";
const A_FILES = ["A001C001_240501_R1AB.mov", "A001C002_240501_R1AB.mov", "Sound/A001_T01.wav"];

function xxhOfA(parsed: ParsedMhl): string[] {
  return parsed.entries.map((e) => e.xxhash64!);
}

describe("reading lists other tools wrote", () => {
  const standardA = A_FILES.map((f) => XXH64.get(`A001/${f}`));

  it("takes the reference tool's little-endian <xxhash64> into the standard form", () => {
    const p = parseMhl(read(REF_LIST));
    expect(p).toMatchObject({
      tool: "mhl ver. 0.2.0",
      username: "jane",
      hostname: "offload-mac.local",
      startDate: "2024-05-01T09:30:00Z",
      finishDate: "2024-05-01T09:31:12Z",
      process: null,
      primaryHash: "xxhash64",
    });
    expect(p.entries.map((e) => [e.path, e.size])).toEqual([
      ["A001C001_240501_R1AB.mov", 70001],
      ["A001C002_240501_R1AB.mov", 3000],
      ["Sound/A001_T01.wav", 1500],
    ]);
    expect(read(REF_LIST)).not.toContain(standardA[0]); // the list holds the other byte order
    expect(xxhOfA(p)).toEqual(standardA);
  });

  it.each([
    ["xxhash64be.mhl", "xxhash64"],
    ["both_orders.mhl", "xxhash64"],
    ["fennelcrag_earlier.mhl", "xxhash64"], // lists this app wrote before hold the standard form
  ])("%s gives the standard form", (list, primary) => {
    const p = parseMhl(read(`lists/${list}`));
    expect(p.primaryHash).toBe(primary);
    expect(xxhOfA(p)).toEqual(standardA);
  });

  it("lists without XXH64 are read but not checkable", () => {
    const x32 = parseMhl(read("lists/xxhash32.mhl"));
    expect(x32.primaryHash).toBe("none");
    expect(x32.entries).toHaveLength(3);
    const md5 = parseMhl(read("lists/md5.mhl"));
    expect(md5.primaryHash).toBe("md5");
    expect(md5.entries[0].md5).toMatch(/^[0-9a-f]{32}$/);
    const sha1 = parseMhl(read("lists/sha1.mhl"));
    expect(sha1.primaryHash).toBe("sha1");
    expect(sha1.entries[2].sha1).toMatch(/^[0-9a-f]{40}$/);
  });

  it("reads ASC MHL generations from <path> and <xxh64>", () => {
    const g = parseMhl(read("drive/B002/ascmhl/0002_B002_2024-05-02_101500Z.mhl"));
    expect(g).toMatchObject({
      tool: "ascmhl.py",
      username: "Jane Doe",
      startDate: "2024-05-02T10:15:00+00:00",
      finishDate: "2024-05-02T10:15:00+00:00",
      process: "in-place",
      primaryHash: "xxhash64",
    });
    expect(g.entries).toEqual([
      {
        path: "Clips/B002C001_240501_R2CD.mov",
        size: 40960,
        xxhash64: XXH64.get("B002/Clips/B002C001_240501_R2CD.mov"),
        md5: null,
        sha1: null,
      },
      {
        path: "Clips/B002C002_240501_R2CD.mov",
        size: 2222,
        xxhash64: XXH64.get("B002/Clips/B002C002_240501_R2CD.mov"),
        md5: null,
        sha1: null,
      },
      { path: "Clips/empty.txt", size: null, xxhash64: XXH64.get("B002/Clips/empty.txt"), md5: null, sha1: null },
    ]);
  });

  it("is tolerant of what it does not know, and strict about what is not a list", () => {
    expect(() => parseMhl("<xml/>")).toThrow("That doesn't look like an MHL manifest.");
    const p = parseMhl(`<HASHLIST version="1.1"><CreatorInfo><Tool>t &amp; co</Tool><creationdate>c</creationdate></CreatorInfo>
      <hash><file>a &amp; b.mov</file><size>1 2</size><xxhash64>0X12</xxhash64><MD5>abc</MD5></hash>
      <hash><size>3</size><xxhash64>00</xxhash64></hash>
      <hash attr="x"><file>skipped.mov</file></hash></HASHLIST>`);
    expect(p.tool).toBe("t & co");
    expect(p.startDate).toBe("c");
    expect(p.finishDate).toBe("c");
    expect(p.entries).toEqual([{ path: "a & b.mov", size: null, xxhash64: "0X12", md5: "abc", sha1: null }]);
    expect(p.primaryHash).toBe("mixed");
    expect(parseMhl('<hashlist version="2.0"><hash><path size="12x">a</path><xxh64be>ab</xxh64be></hash></hashlist>').entries).toEqual([
      { path: "a", size: null, xxhash64: "ab", md5: null, sha1: null },
    ]);
  });

  it("unites generations, a later entry replacing an earlier one of the same path", () => {
    const gen = (tool: string, path: string, x: string) =>
      parseMhl(`<hashlist version="2.0"><creatorinfo><tool>${tool}</tool></creatorinfo><hash><path>${path}</path><xxh64>${x}</xxh64></hash>
        <hash><path>./only-${tool}</path><md5>m</md5></hash></hashlist>`);
    const u = unionMhlGenerations([gen("one", "./Clips/A.MOV", "11"), gen("two", "clips/a.mov", "22")]);
    expect(u.tool).toBe("two");
    expect(u.entries.map((e) => [e.path, e.xxhash64])).toEqual([
      ["./only-one", null],
      ["clips/a.mov", "22"],
      ["./only-two", null],
    ]);
    expect(u.primaryHash).toBe("mixed");
  });

  it("knows each list's base folder", () => {
    expect(mhlBaseDir("/Volumes/C/A001/x.mhl")).toBe("/Volumes/C/A001");
    expect(mhlBaseDir("/Volumes/C/B002/ASCMHL/0001_x.mhl")).toBe("/Volumes/C/B002");
    expect(mhlBaseDir("/ascmhl/0001_x.mhl")).toBe("/");
  });
});

// A drive in a temporary folder, served through fake native commands.
function fakeDrive() {
  const root = mkdtempSync(join(tmpdir(), "fc-mhl-"));
  cpSync(join(FIXTURES, "drive"), root, { recursive: true });
  const mount = "/Volumes/CARD";
  const toDisk = (p: string) => join(root, p.slice(mount.length));
  const calls: { cmd: string; args: any }[] = [];
  let found = [
    `${mount}/A001/A001_2024-05-01_093000.mhl`,
    `${mount}/B002/ascmhl/0001_B002_2024-05-01_093000Z.mhl`,
    `${mount}/B002/ascmhl/0002_B002_2024-05-02_101500Z.mhl`,
  ];
  const restore = setMhlDeps({
    invoke: async <T>(cmd: string, args: any = {}): Promise<T> => {
      calls.push({ cmd, args });
      if (cmd === "find_mhl_files") return found as T;
      if (cmd === "read_text_file") {
        if (!existsSync(toDisk(args.path))) throw "No such file or directory (os error 2)";
        return readFileSync(toDisk(args.path), "utf8") as T;
      }
      throw `Command ${cmd} not found`;
    },
  });
  return {
    root,
    mount,
    calls,
    setFound: (f: string[]) => (found = f),
    done: () => {
      restore();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

describe("a drive's manifests and ASC MHL chains", () => {
  let drive: ReturnType<typeof fakeDrive>;
  beforeEach(() => (drive = fakeDrive()));
  afterEach(() => drive.done());
  const chainFile = () => join(drive.root, "B002/ascmhl/ascmhl_chain.xml");
  const gen2 = () => join(drive.root, "B002/ascmhl/0002_B002_2024-05-02_101500Z.mhl");

  it("finds a single list and a chain of two generations whose C4 IDs hold", async () => {
    const items = await discoverDriveManifests(drive.mount);
    expect(items.map((i) => [i.path, i.generations, i.chainStatus, i.checked])).toEqual([
      [`${drive.mount}/A001/A001_2024-05-01_093000.mhl`, 1, null, true],
      [`${drive.mount}/B002/ascmhl/0002_B002_2024-05-02_101500Z.mhl`, 2, "intact", true],
    ]);
    const chain = items[1];
    expect(chain.chain!.map((g) => g.gen)).toEqual([1, 2]);
    expect(chain.parsed!.entries).toHaveLength(3);
  });

  it("C4 IDs are those of the chain file (sha512sum in base 58)", async () => {
    const id = await c4Id(readFileSync(gen2(), "utf8"));
    expect(readFileSync(chainFile(), "utf8")).toContain(`<c4>${id}</c4>`);
    expect(id).toHaveLength(90);
    expect(await c4Id("x", null)).toBeNull();
  });

  it("an edited generation is a mismatch", async () => {
    writeFileSync(gen2(), readFileSync(gen2(), "utf8").replace("in-place", "in-place "));
    const items = await discoverDriveManifests(drive.mount);
    expect(items[1].chainStatus).toBe("mismatch");
    expect(items[1].parsed).not.toBeNull(); // still read and verifiable
  });

  it("gaps, strays and a missing chain file", async () => {
    const text = readFileSync(chainFile(), "utf8");
    writeFileSync(chainFile(), text.replace('sequencenr="2"', 'sequencenr="3"'));
    expect((await discoverDriveManifests(drive.mount))[1].chainStatus).toBe("incomplete");
    writeFileSync(chainFile(), text.replace(/<hashlist sequencenr="2">[\s\S]*?<\/hashlist>/, ""));
    expect((await discoverDriveManifests(drive.mount))[1].chainStatus).toBe("incomplete"); // gen 2 not named
    writeFileSync(chainFile(), "<ascmhldirectory/>");
    expect((await discoverDriveManifests(drive.mount))[1].chainStatus).toBeNull();
    rmSync(chainFile());
    expect((await discoverDriveManifests(drive.mount))[1].chainStatus).toBeNull();
    const gens = [{ path: "/x/ascmhl/0001_a.mhl", xml: "a" }];
    expect(await chainStatus(text, gens, null)).toBeNull(); // no digest facility
  });

  it("imports picked lists only from drives under the agent's volumes root", async () => {
    let picked: string[] | null = null;
    const mount = "/media/jane/CARD";
    const restore = setMhlDeps({
      invoke: async <T>(cmd: string, args: any = {}): Promise<T> => {
        if (cmd === "volumes_root") return "/media/jane/" as T;
        if (cmd === "plugin:dialog|open") {
          expect(args.options).toEqual({
            title: "Import MHL manifests",
            multiple: true,
            defaultPath: "/media/jane",
            filters: [{ name: "MHL manifest", extensions: ["mhl"] }],
          });
          return picked as T;
        }
        return readFileSync(join(drive.root, args.path.slice(mount.length)), "utf8") as T;
      },
    });
    try {
      expect(await pickAndParseMhls()).toBeNull();
      picked = [];
      expect(await pickAndParseMhls()).toBeNull();
      // The pages test against the agent's root, not a fixed "/Volumes".
      for (const outside of ["/Users/jane/x.mhl", "/Volumes/CARD/x.mhl", "/media/janet/C/x.mhl", "/media/jane/", "/media/jane/../x.mhl"]) {
        picked = [`${mount}/A001/A001_2024-05-01_093000.mhl`, outside];
        await expect(pickAndParseMhls()).rejects.toThrow("Choose MHL files that live on a drive (under /media/jane).");
      }
      picked = [`${mount}/A001/A001_2024-05-01_093000.mhl`];
      const got = await pickAndParseMhls();
      expect(got!.map((g) => [g.path, g.parsed.entries.length])).toEqual([[picked[0], 3]]);
    } finally {
      restore();
    }
  });

  it("a chain whose newest generation cannot be read fails on its own row", async () => {
    writeFileSync(gen2(), "garbage");
    let items = await discoverDriveManifests(drive.mount);
    expect(items[1]).toMatchObject({
      parsed: null,
      parseError: "The newest generation of this chain could not be read.",
      generations: 2,
      checked: false,
    });
    expect(items[0].checked).toBe(true);
    rmSync(join(drive.root, "B002/ascmhl/0001_B002_2024-05-01_093000Z.mhl"));
    items = await discoverDriveManifests(drive.mount);
    expect(items[1].parseError).toBe("No generation of this chain could be read.");
    drive.setFound([]);
    expect(await discoverDriveManifests(drive.mount)).toEqual([]);
  });
});

const REPORT: MhlVerifyReport = {
  total: 3,
  ok: 3,
  mismatch: 0,
  missing: 0,
  unreadable: 0,
  placeholder: 0,
  problems: [],
  cancelled: false,
};

// Native side of a verification: progress events, then the report.
function fakeVerifier(reports: MhlVerifyReport[], progressBytes: number[] = []) {
  const log: string[] = [];
  const calls: any[] = [];
  const events: [string, any][] = [];
  let handler: ((e: { payload: any }) => void) | null = null;
  const restore = setMhlDeps({
    invoke: async <T>(cmd: string, args: any = {}): Promise<T> => {
      log.push(cmd);
      if (cmd !== "verify_mhl") throw `Command ${cmd} not found`;
      calls.push(args);
      for (const b of progressBytes) handler?.({ payload: { files: 1, folders: 0, bytes: b, currentPath: "x", phase: "hash" } });
      const r = reports.shift();
      if (!r) throw "boom";
      return r as T;
    },
    listen: async <T>(_e: string, h: (e: { payload: T }) => void) => {
      log.push("listen");
      handler = h as any;
      return () => {
        log.push("unlisten");
        handler = null;
      };
    },
    emit: (event, payload) => void events.push([event, payload]),
    withKeepAwake: async (work) => {
      log.push("awake");
      try {
        return await work();
      } finally {
        log.push("asleep");
      }
    },
  });
  return { log, calls, events, restore };
}

describe("verifying manifests against a drive", () => {
  let v: ReturnType<typeof fakeVerifier>;
  afterEach(() => v.restore());
  const ref = parseMhl(read(REF_LIST));

  it("sends the list's checksums in the standard form, below the list's own folder", async () => {
    v = fakeVerifier([REPORT], [500]);
    const progress: number[][] = [];
    const r = await verifyMhlAgainstDrive({
      mountPoint: "/Volumes/CARD",
      parsed: ref,
      mhlPath: "/Volumes/CARD/A001/A001_2024-05-01_093000.mhl",
      solidState: false,
      onProgress: (...a) => progress.push(a),
    });
    expect(r).toEqual(REPORT);
    expect(v.calls[0]).toEqual({
      mountPoint: "/Volumes/CARD",
      expected: A_FILES.map((f, i) => ({ path: f, xxhash64: XXH64.get(`A001/${f}`), size: [70001, 3000, 1500][i] })),
      workers: 1,
      baseDir: "/Volumes/CARD/A001",
    });
    expect(progress).toEqual([[1, 3, 500, 74501]]);
    expect(v.log).toEqual(["listen", "awake", "verify_mhl", "asleep", "unlisten"]);
  });

  it("uses the mount point when the list lies elsewhere, compared by folder names", async () => {
    v = fakeVerifier([REPORT, REPORT]);
    const parsed = parseMhl(
      "<hashlist><hash><file>./a.mov</file><xxhash64be>ab</xxhash64be></hash><hash><file>b</file><md5>x</md5></hash></hashlist>",
    );
    await verifyMhlAgainstDrive({ mountPoint: "/Volumes/CARD", parsed, mhlPath: "/Volumes/CARD2/x/l.mhl", solidState: true });
    await verifyMhlAgainstDrive({ mountPoint: "/Volumes/CARD/", parsed, mhlPath: "/Volumes/CARD/x/l.mhl", solidState: true });
    expect(v.calls[0]).toEqual({
      mountPoint: "/Volumes/CARD",
      expected: [{ path: "a.mov", xxhash64: "ab", size: 0 }],
      workers: 6,
      baseDir: "/Volumes/CARD",
    });
    expect(v.calls[1].baseDir).toBe("/Volumes/CARD/x");
  });

  it("runs several manifests in turn with page events, pausing and stopping", async () => {
    const md5Only = parseMhl(read("lists/md5.mhl"));
    const items = [
      { path: "/Volumes/CARD/A001/a.mhl", parsed: ref },
      { path: "/Volumes/CARD/md5.mhl", parsed: md5Only },
      { path: "/Volumes/CARD/broken.mhl", parsed: null },
      { path: "/Volumes/CARD/A001/b.mhl", parsed: ref },
    ];
    v = fakeVerifier([REPORT, { ...REPORT, ok: 2, mismatch: 1 }], [74501]);
    const progress: any[] = [];
    const r = await verifyManifests({
      driveId: "d1",
      mountPoint: "/Volumes/CARD",
      items,
      solidState: true,
      onProgress: (p) => progress.push(p),
    });
    expect(r).toEqual({
      results: { "/Volumes/CARD/A001/a.mhl": REPORT, "/Volumes/CARD/A001/b.mhl": { ...REPORT, ok: 2, mismatch: 1 } },
      cancelled: false,
      paused: false,
    });
    expect(progress.map((p) => [p.idx, p.count, p.bytesDone, p.bytesTotal, p.pct])).toEqual([
      [1, 2, 74501, 149002, 50],
      [2, 2, 149002, 149002, 100],
    ]);
    expect(v.events).toEqual([
      ["mhl://active", { driveId: "d1", active: true }],
      ["mhl://progress", { driveId: "d1", idx: 1, count: 2, bytesDone: 74501, bytesTotal: 149002 }],
      ["mhl://progress", { driveId: "d1", idx: 2, count: 2, bytesDone: 149002, bytesTotal: 149002 }],
      ["mhl://active", { driveId: "d1", active: false }],
    ]);
    v.restore();

    v = fakeVerifier([REPORT, REPORT]);
    const paused = await verifyManifests({
      driveId: "d1",
      mountPoint: "/Volumes/CARD",
      items,
      solidState: true,
      shouldContinue: () => false,
    });
    expect(paused).toEqual({ results: { "/Volumes/CARD/A001/a.mhl": REPORT }, cancelled: false, paused: true });
    v.restore();

    v = fakeVerifier([REPORT, { ...REPORT, ok: 1, cancelled: true }]);
    const stopped = await verifyManifests({ driveId: "d1", mountPoint: "/Volumes/CARD", items, solidState: true });
    expect(stopped).toEqual({ results: {}, cancelled: true, paused: false });
    expect(v.events.at(-1)).toEqual(["mhl://active", { driveId: "d1", active: false }]);
    v.restore();

    v = fakeVerifier([]);
    await expect(verifyManifests({ driveId: "d1", mountPoint: "/Volumes/CARD", items, solidState: true })).rejects.toBe("boom");
    expect(v.events.at(-1)).toEqual(["mhl://active", { driveId: "d1", active: false }]);
    expect(v.log).toContain("unlisten");
    v.restore();

    v = fakeVerifier([]);
    expect(await verifyManifests({ driveId: "d1", mountPoint: "/Volumes/CARD", items: [items[1]], solidState: true })).toEqual({
      results: {},
      cancelled: false,
      paused: false,
    });
    expect(v.events).toEqual([]);
  });
});

describe("writing MHL lists", () => {
  const tree = {
    name: "CARD",
    kind: "directory",
    children: [
      {
        name: "A001",
        kind: "directory",
        children: [
          { name: "b.mov", kind: "file", size: 10, lastModified: 1714555800000, checksum: "0123456789abcdef", algo: "xxhash64" },
          { name: "R&D <1>.mov", kind: "file", checksum: "fedcba9876543210" },
          { name: "no-sum.mov", kind: "file", size: 5 },
        ],
      },
      { name: "Z.mov", kind: "file", size: 3, checksum: "00000000000000ff" },
      { name: "empty", kind: "directory", children: [] },
    ],
  };

  it("writes exactly the MHL 1.1 form, checksums as <xxhash64be>", () => {
    const text = buildMhl(tree, {
      tool: "Fennel Crag Desktop App 1.0.37",
      username: "jane@example.com",
      hostname: "mac 'one'",
      startDate: new Date(Date.UTC(2024, 4, 1, 9, 0, 0)),
      finishDate: new Date(Date.UTC(2024, 4, 1, 9, 30, 0, 5)),
    });
    expect(text).toBe(
      [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<hashlist version="1.1">',
        "  <creatorinfo>",
        "    <name>Fennel Crag</name>",
        "    <username>jane@example.com</username>",
        "    <hostname>mac &apos;one&apos;</hostname>",
        "    <tool>Fennel Crag Desktop App 1.0.37</tool>",
        "    <startdate>2024-05-01T09:00:00.000Z</startdate>",
        "    <finishdate>2024-05-01T09:30:00.005Z</finishdate>",
        "  </creatorinfo>",
        "  <hash>",
        "    <file>A001/R&amp;D &lt;1&gt;.mov</file>",
        "    <size>0</size>",
        "    <xxhash64be>fedcba9876543210</xxhash64be>",
        "    <hashdate>2024-05-01T09:30:00.005Z</hashdate>",
        "  </hash>",
        "  <hash>",
        "    <file>A001/b.mov</file>",
        "    <size>10</size>",
        "    <lastmodificationdate>2024-05-01T09:30:00.000Z</lastmodificationdate>",
        "    <xxhash64be>0123456789abcdef</xxhash64be>",
        "    <hashdate>2024-05-01T09:30:00.005Z</hashdate>",
        "  </hash>",
        "  <hash>",
        "    <file>Z.mov</file>",
        "    <size>3</size>",
        "    <xxhash64be>00000000000000ff</xxhash64be>",
        "    <hashdate>2024-05-01T09:30:00.005Z</hashdate>",
        "  </hash>",
        "</hashlist>",
        "",
      ].join("\n"),
    );
    // What it writes reads back in the standard form, and so does any reader of <xxhash64be>.
    expect(parseMhl(text).entries.map((e) => e.xxhash64)).toEqual(["fedcba9876543210", "0123456789abcdef", "00000000000000ff"]);
  });

  it("writes only the header for a tree without checksums; start defaults to finish", () => {
    const text = buildMhl(
      { name: "x", kind: "directory", children: [{ name: "a", kind: "file" }] },
      {
        tool: "T",
        finishDate: "2024-01-02T03:04:05.000Z",
      },
    );
    expect(text).toBe(
      '<?xml version="1.0" encoding="UTF-8"?>\n<hashlist version="1.1">\n  <creatorinfo>\n    <name>Fennel Crag</name>\n' +
        "    <tool>T</tool>\n    <startdate>2024-01-02T03:04:05.000Z</startdate>\n    <finishdate>2024-01-02T03:04:05.000Z</finishdate>\n" +
        "  </creatorinfo>\n</hashlist>\n",
    );
  });

  it.each([
    ["A/B Cam #2", "A_B_Cam_2_20240102_030405.mhl"],
    ["#$%", "drive_20240102_030405.mhl"],
    ["", "drive_20240102_030405.mhl"],
    ["__Card-1__", "Card-1_20240102_030405.mhl"],
    ["Träume 2", "Tr_ume_2_20240102_030405.mhl"],
  ])("names %j as %s", (name, file) => {
    expect(mhlFileName(name, new Date(2024, 0, 2, 3, 4, 5))).toBe(file);
  });

  it("saves through the save dialog, and after a copy beside the backup", async () => {
    const calls: [string, any][] = [];
    let answer: string | null = null;
    const restore = setMhlDeps({
      invoke: async <T>(cmd: string, args: any = {}): Promise<T> => {
        calls.push([cmd, args]);
        if (cmd === "plugin:dialog|save") return answer as T;
        if (cmd === "write_text_file" && args.path.includes("fail"))
          throw "Refusing to write outside a mounted volume or your home folder.";
        return null as T;
      },
    });
    try {
      const now = new Date(2024, 0, 2, 3, 4, 5);
      const result = { tree, agentVersion: "1.0.37" };
      expect(await saveMhl({ mountPoint: "/Volumes/CARD", name: "My Card" }, result, "jane@example.com", now)).toBeNull();
      expect(calls[0]).toEqual([
        "plugin:dialog|save",
        {
          options: {
            title: "Save MHL checksum file",
            defaultPath: "/Volumes/CARD/My_Card_20240102_030405.mhl",
            filters: [{ name: "Media Hash List", extensions: ["mhl"] }],
          },
        },
      ]);
      expect(calls).toHaveLength(1);
      answer = "/Volumes/CARD/sums.mhl";
      expect(await saveMhl({ mountPoint: "/Volumes/CARD", name: "My Card" }, result, "jane@example.com", now)).toBe(answer);
      const written = calls.at(-1)!;
      expect(written[0]).toBe("write_text_file");
      expect(written[1].path).toBe(answer);
      expect(parseMhl(written[1].contents)).toMatchObject({
        tool: "Fennel Crag Desktop App 1.0.37",
        username: "jane@example.com",
        hostname: null,
      });

      const path = await writeCopyMhl({
        destRoot: "/Volumes/BACKUP/",
        backupLabel: "BK1",
        sourceLabel: "Card A",
        files: [{ dest: "/Volumes/BACKUP/Day 1/A001/c.mov", size: 4, checksum: "0123456789abcdef" }],
        now,
      });
      expect(path).toBe("/Volumes/BACKUP/Card_A_fennelcrag_20240102_030405.mhl");
      const list = parseMhl(calls.at(-1)![1].contents);
      expect(list.tool).toBe("Fennel Crag Desktop App");
      expect(list.entries).toEqual([{ path: "Day 1/A001/c.mov", size: 4, xxhash64: "0123456789abcdef", md5: null, sha1: null }]);
      expect(
        await writeCopyMhl({
          destRoot: "/Volumes/fail",
          backupLabel: null,
          sourceLabel: null,
          files: [{ dest: "/Volumes/fail/a", size: 1, checksum: "00" }],
          now,
        }),
      ).toBeNull();
      expect(calls.at(-1)![1].path).toBe("/Volumes/fail/copy_fennelcrag_20240102_030405.mhl");
    } finally {
      restore();
    }
  });
});
