// The DiskCatalogMaker catalogue reader: a ".dcm" file (or a ZIP holding one) in, one file tree
// per catalogued disk out. Everything runs on the bytes given; nothing is read or written
// elsewhere. All numbers in the file are big-endian.
import { unzipSync } from "fflate";
import { ZStream, Z_OK, Z_STREAM_END, zlibInflate, zlibInflateInit } from "pako";
import type { FileNode } from "../../shared/verify/tree";

/** The largest catalogue, and the largest block, the reader takes: 256 MiB. */
export const DCM_MAX_BYTES = 256 * 1024 * 1024;

export class DcmUnsupportedVersion extends Error {
  constructor() {
    super("This catalog was written by a DiskCatalogMaker version we cannot read yet.");
    this.name = "DcmUnsupportedVersion";
  }
}

export class DcmCorruptCatalog extends Error {
  readonly detail: string;
  constructor(detail: string) {
    super(`This catalog could not be read (${detail}).`);
    this.name = "DcmCorruptCatalog";
    this.detail = detail;
  }
}

export interface DcmDisk {
  name: string;
  catalogedAt: string | null;
  volumeUuid: string | null;
  filesystem: string | null;
  fileTree: FileNode;
  fileCount: number;
  folderCount: number;
  totalBytes: number;
}

/** Items left out of the trees with everything below them (compared exactly). */
export const DCM_SKIPPED_NAMES: ReadonlySet<string> = new Set([
  ".Spotlight-V100",
  ".fseventsd",
  ".Trashes",
  ".TemporaryItems",
  ".DocumentRevisions-V100",
  ".DS_Store",
  ".PKInstallSandboxManager",
  ".PKInstallSandboxManager-SystemSoftware",
]);

const KIND_FILE = 0x10000;
const KIND_FOLDER = 0x20000;
const NONE = 0xffffffff;
const RECORD = 24;
const FOLDER_META = 28;
const FILE_META = 40;
/** Seconds from 1904-01-01 to 1970-01-01. */
const EPOCH_1904 = 2082844800;

const utf16 = new TextDecoder("utf-16be");

/** UTF-16 (big-endian) text of `bytes`, a trailing odd byte ignored. */
function text16(bytes: Uint8Array): string {
  return utf16.decode(bytes.subarray(0, bytes.length & ~1));
}

function macDate(d: number): number | null {
  return d === 0 ? null : (d - EPOCH_1904) * 1000;
}

/** Reads a catalogue: its bytes (or a ZIP holding one) in, the disks out. Throws the two errors. */
export function readDcmCatalog(input: ArrayBuffer | Uint8Array | number[]): DcmDisk[] {
  let bytes = input instanceof Uint8Array ? input : Array.isArray(input) ? Uint8Array.from(input) : new Uint8Array(input);
  if (bytes.length > 4 && bytes[0] === 0x50 && bytes[1] === 0x4b && bytes[2] === 0x03 && bytes[3] === 0x04) bytes = catalogInZip(bytes);
  if (bytes.length < 14 || bytes[0] !== 0 || bytes[1] !== 6) throw new DcmUnsupportedVersion();
  const r = new Reader(bytes);
  const disks = readDisks(r);
  if (disks.length === 0) throw new DcmCorruptCatalog("no disks found");
  disks.forEach((d, i) => checkDisk(d, i + 1));
  const volumes = scanVolumeInfo(bytes, r.pos, disks.length);
  return disks.map((d, i) => buildDisk(d, volumes[i]));
}

/** The first ".dcm" entry of a ZIP (not a "__MACOSX/" copy), refused unopened past the cap. */
function catalogInZip(zip: Uint8Array): Uint8Array {
  let chosen: string | null = null;
  let tooBig = false;
  let files: Record<string, Uint8Array>;
  try {
    files = unzipSync(zip, {
      filter: (f) => {
        if (chosen !== null || !f.name.toLowerCase().endsWith(".dcm") || f.name.startsWith("__MACOSX/")) return false;
        chosen = f.name;
        if (f.originalSize > DCM_MAX_BYTES) tooBig = true;
        return !tooBig;
      },
    });
  } catch {
    throw new DcmCorruptCatalog("the dropped archive could not be opened");
  }
  if (tooBig) throw new DcmCorruptCatalog("the catalog in that archive is larger than 256 MiB");
  if (chosen === null || !files[chosen]) throw new DcmCorruptCatalog("that archive holds no DiskCatalogMaker catalog");
  return files[chosen];
}

class Reader {
  pos = 10;
  readonly view: DataView;
  constructor(readonly bytes: Uint8Array) {
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }
  get left(): number {
    return this.bytes.length - this.pos;
  }
  u32(at: number): number {
    return this.view.getUint32(at);
  }
  skipSpecial(): void {
    while (this.left >= 6 && this.u32(this.pos) === 0) {
      const len = this.view.getUint16(this.pos + 4);
      if (len < 6 || this.pos + len > this.bytes.length) throw new DcmCorruptCatalog(`special record at ${this.pos} overruns the file`);
      this.pos += len;
    }
  }
  compressedFollows(): boolean {
    return compressedAt(this.bytes, this.view, this.pos);
  }
  /** Inflates the compressed block at the position and moves past its zlib stream. */
  inflate(): Uint8Array {
    const { out, end } = inflateBlock(this.bytes, this.view, this.pos);
    this.pos = end;
    return out;
  }
  sized(size: number, name: string): Uint8Array {
    this.skipSpecial();
    if (this.compressedFollows() && this.u32(this.pos) === size) return this.inflate();
    if (this.left < size) throw new DcmCorruptCatalog(`${name} at ${this.pos} overruns the file`);
    const out = this.bytes.subarray(this.pos, this.pos + size);
    this.pos += size;
    return out;
  }
}

function compressedAt(bytes: Uint8Array, view: DataView, at: number): boolean {
  return bytes.length - at >= 6 && view.getUint32(at) !== 0 && bytes[at + 4] === 0x78 && bytes[at + 5] === 0x9c;
}

/**
 * Inflates the block at `at` (32-bit length N, then a zlib stream) into exactly N bytes. The
 * decoder gets everything to the end of the file and stops at the stream's end, or as soon as it
 * has made one byte more than declared. Answers the bytes and the position after the stream.
 */
function inflateBlock(bytes: Uint8Array, view: DataView, at: number): { out: Uint8Array; end: number } {
  const declared = view.getUint32(at);
  if (declared > DCM_MAX_BYTES) throw new DcmCorruptCatalog(`block at ${at} declares ${declared} bytes, more than 256 MiB`);
  const strm = new ZStream();
  zlibInflateInit(strm);
  strm.input = bytes;
  strm.next_in = at + 4;
  strm.avail_in = bytes.length - (at + 4);
  strm.output = new Uint8Array(declared + 1);
  strm.next_out = 0;
  strm.avail_out = declared + 1;
  let status: number = Z_OK;
  while (status === Z_OK && strm.avail_out > 0 && strm.avail_in > 0) status = zlibInflate(strm, 0);
  if (status === Z_STREAM_END) {
    if (strm.total_out !== declared)
      throw new DcmCorruptCatalog(`block at ${at} declares ${declared} bytes but inflates to ${strm.total_out}`);
    return { out: strm.output.subarray(0, declared), end: strm.next_in };
  }
  if (status === Z_OK && strm.avail_out === 0) {
    throw new DcmCorruptCatalog(`block at ${at} declares ${declared} bytes but inflates to more (stopped at ${strm.total_out})`);
  }
  const why = status === Z_OK ? "unexpected end of file" : strm.msg || `error ${status}`;
  throw new DcmCorruptCatalog(`block at ${at} would not inflate (${why})`);
}

interface RawDisk {
  names: Map<number, string>;
  tree: DataView;
  records: number;
  folderMeta: DataView;
  fileMeta: DataView;
  folders: number;
  files: number;
}

/** The names block's entries by the index of their first word, or null when it is not one. */
function namesBlock(b: Uint8Array): Map<number, string> | null {
  if (b.length % 2 !== 0) return null;
  const words = b.length / 2;
  const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const names = new Map<number, string>();
  let w = 0;
  while (w < words) {
    if (w + 3 > words) return null;
    const n = view.getUint16((w + 2) * 2);
    if (w + 3 + n > words) return null;
    names.set(w, utf16.decode(b.subarray((w + 3) * 2, (w + 3 + n) * 2)));
    w += 3 + n;
  }
  return names.size > 0 ? names : null;
}

function isTree(b: Uint8Array): DataView | null {
  if (b.length === 0 || b.length % RECORD !== 0) return null;
  const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
  if (view.getUint32(0) !== NONE || view.getUint32(4) !== NONE) return null;
  for (let i = 1; i < b.length / RECORD; i++) {
    const kind = view.getUint32(i * RECORD + 8);
    if (kind !== KIND_FILE && kind !== KIND_FOLDER) return null;
  }
  return view;
}

const dv = (b: Uint8Array) => new DataView(b.buffer, b.byteOffset, b.byteLength);

function readDisks(r: Reader): RawDisk[] {
  const disks: RawDisk[] = [];
  for (let k = 1; ; k++) {
    r.skipSpecial();
    if (r.left < 4 || !r.compressedFollows()) break;
    const names = namesBlock(r.inflate());
    if (!names) break;
    r.skipSpecial();
    const treeBytes = r.compressedFollows() ? r.inflate() : null;
    const tree = treeBytes ? isTree(treeBytes) : null;
    if (!tree) throw new DcmCorruptCatalog(`disk ${k}: no tree after names`);
    const records = tree.byteLength / RECORD;
    let folders = 1;
    for (let i = 1; i < records; i++) if (tree.getUint32(i * RECORD + 8) === KIND_FOLDER) folders++;
    const files = records - folders;
    const folderMeta = dv(r.sized(folders * FOLDER_META, `disk ${k} folder metadata`));
    const fileMeta = dv(r.sized(files * FILE_META, `disk ${k} file metadata`));
    disks.push({ names, tree, records, folderMeta, fileMeta, folders, files });
  }
  return disks;
}

const isFolder = (d: RawDisk, i: number) => i === 0 || d.tree.getUint32(i * RECORD + 8) === KIND_FOLDER;

/** The root's folder metadata record offset; outside its block is an error of no catalogue kind. */
function rootMeta(d: RawDisk): number {
  const at = d.tree.getUint32(16) * FOLDER_META;
  if (at + FOLDER_META > d.folderMeta.byteLength) throw new RangeError("The root folder's metadata lies outside its block.");
  return at;
}

function fileMetaAt(d: RawDisk, i: number): number {
  const at = d.tree.getUint32(i * RECORD + 20) * FILE_META;
  if (at + FILE_META > d.fileMeta.byteLength) throw new RangeError("A file's metadata lies outside its block.");
  return at;
}

function checkDisk(d: RawDisk, k: number): void {
  const fail = (why: string) => {
    throw new DcmCorruptCatalog(`disk ${k}: ${why}`);
  };
  const folderOrds = new Set<number>();
  const fileOrds = new Set<number>();
  for (let i = 0; i < d.records; i++) {
    if (isFolder(d, i)) {
      const o = d.tree.getUint32(i * RECORD + 16);
      if (folderOrds.has(o)) fail("duplicate folder ordinals");
      folderOrds.add(o);
    } else {
      const o = d.tree.getUint32(i * RECORD + 20);
      if (fileOrds.has(o)) fail("duplicate file ordinals");
      fileOrds.add(o);
    }
  }
  for (let i = 1; i < d.records; i++) {
    const p = d.tree.getUint32(i * RECORD + 4);
    if (p >= d.records || !isFolder(d, p)) fail("a record points at a parent that is not a directory");
    if (!d.names.has(d.tree.getUint32(i * RECORD + 12))) fail("a record names a missing string");
  }
  let sum = 0n;
  for (let j = 0; j < d.files; j++) sum += d.fileMeta.getBigUint64(j * FILE_META + 24);
  const claimed = d.folderMeta.getBigUint64(rootMeta(d) + 12);
  if (sum !== claimed) fail(`file sizes sum to ${sum} but the root claims ${claimed}`);
}

/**
 * The volume texts ("vUUID", "vFileSystemType", …) of each disk, from the records after the
 * disks. Any failure drops all of them.
 */
function scanVolumeInfo(bytes: Uint8Array, from: number, count: number): Map<string, string>[] {
  const maps = Array.from({ length: count }, () => new Map<string, string>());
  const view = dv(bytes);
  try {
    let cur = -1;
    let pos = from;
    while (bytes.length - pos > 24) {
      if (bytes[pos] !== 0x6d || (bytes[pos + 1] !== 0x44 && bytes[pos + 1] !== 0x54)) {
        pos++;
        continue;
      }
      let v = -1;
      for (let at = pos + 18; at <= pos + 96 && at + 6 <= bytes.length; at += 2) {
        if (bytes[at + 4] === 0x78 && bytes[at + 5] === 0x9c) {
          v = at;
          break;
        }
      }
      if (v < 0) break;
      const key = text16(bytes.subarray(pos + 18, v));
      if (cur < 0 || maps[cur]?.has(key)) cur++;
      const { out, end } = inflateBlock(bytes, view, v);
      if (bytes[pos + 1] === 0x54 && cur < count) {
        const off = view.getUint32(pos + 14) * 8;
        const value = off < out.length ? text16(out.subarray(off)).replace(/\0+$/, "").trim() : "";
        if (value) maps[cur].set(key, value);
      }
      pos = end;
    }
  } catch {
    return Array.from({ length: count }, () => new Map<string, string>());
  }
  return maps;
}

const collator = new Intl.Collator();

function sortKids(kids: FileNode[]): void {
  if (kids.length < 2) return;
  const keyed = kids.map((n, i) => ({ n, i, key: n.name.toLowerCase(), dir: n.kind === "directory" ? 0 : 1 }));
  keyed.sort((a, b) => a.dir - b.dir || collator.compare(a.key, b.key) || a.i - b.i);
  for (let i = 0; i < kids.length; i++) kids[i] = keyed[i].n;
}

function buildDisk(d: RawDisk, vol: Map<string, string>): DcmDisk {
  const root: FileNode = { name: d.names.get(d.tree.getUint32(12)) ?? "Untitled disk", kind: "directory", children: [] };
  const rootAt = rootMeta(d);
  const catalogued = macDate(d.folderMeta.getUint32(rootAt + 4));
  // Children by parent, in record order; reached from the root with an explicit stack, so a
  // deep chain cannot overflow and records a parent loop cuts off are never visited.
  const first = new Int32Array(d.records).fill(-1);
  const next = new Int32Array(d.records).fill(-1);
  const last = new Int32Array(d.records).fill(-1);
  for (let i = 1; i < d.records; i++) {
    const p = d.tree.getUint32(i * RECORD + 4);
    if (last[p] < 0) first[p] = i;
    else next[last[p]] = i;
    last[p] = i;
  }
  const nodes: (FileNode | undefined)[] = new Array(d.records);
  nodes[0] = root;
  let fileCount = 0;
  let folderCount = 0;
  let total = 0n;
  const stack = [0];
  const folders: FileNode[] = [root];
  while (stack.length > 0) {
    const p = stack.pop()!;
    const parent = nodes[p]!;
    for (let c = first[p]; c >= 0; c = next[c]) {
      const name = d.names.get(d.tree.getUint32(c * RECORD + 12))!;
      if (DCM_SKIPPED_NAMES.has(name)) continue;
      let node: FileNode;
      if (isFolder(d, c)) {
        node = { name, kind: "directory", children: [] };
        folderCount++;
        nodes[c] = node;
        folders.push(node);
        stack.push(c);
      } else {
        const at = fileMetaAt(d, c);
        const size = d.fileMeta.getBigUint64(at + 24);
        const modified = macDate(d.fileMeta.getUint32(at + 4));
        node = { name, kind: "file", size: Number(size) };
        if (modified !== null) node.lastModified = modified;
        fileCount++;
        total += size;
      }
      parent.children!.push(node);
    }
  }
  for (const f of folders) sortKids(f.children!);
  return {
    name: root.name,
    catalogedAt: catalogued === null ? null : new Date(catalogued).toISOString(),
    volumeUuid: vol.get("vUUID") ?? null,
    filesystem: vol.get("vFileSystemType") ?? null,
    fileTree: root,
    fileCount,
    folderCount,
    totalBytes: Number(total),
  };
}
