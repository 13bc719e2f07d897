// Writes DiskCatalogMaker catalogues in the layout the reader takes, for tests and fixtures:
// disks from item lists, and the pieces (blocks, special records, volume records) for
// catalogues built by hand.
import { deflate } from "pako";

const enc16 = (s: string): Uint8Array => {
  const out = new Uint8Array(s.length * 2);
  for (let i = 0; i < s.length; i++) {
    out[i * 2] = s.charCodeAt(i) >> 8;
    out[i * 2 + 1] = s.charCodeAt(i) & 0xff;
  }
  return out;
};

export function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/** A compressed block: the declared length (the data's own unless given), then a zlib stream. */
export function compressed(data: Uint8Array, declared = data.length): Uint8Array {
  const z = deflate(data);
  const head = new Uint8Array(4);
  new DataView(head.buffer).setUint32(0, declared);
  return concat([head, z]);
}

/** A special record of `length` bytes in all (the 6-byte head included). */
export function special(length: number): Uint8Array {
  const out = new Uint8Array(Math.max(length, 6));
  new DataView(out.buffer).setUint16(4, length);
  return out;
}

/** The file's head: version 00 06 (or the one given) and eight bytes nobody reads. */
export function header(version = 6): Uint8Array {
  const out = new Uint8Array(10);
  new DataView(out.buffer).setUint16(0, version);
  return out;
}

/** A names block; answers the bytes and each name's word index. */
export function namesBlock(names: string[]): { bytes: Uint8Array; words: number[] } {
  const parts: Uint8Array[] = [];
  const words: number[] = [];
  let w = 0;
  for (const n of names) {
    const head = new Uint8Array(6);
    new DataView(head.buffer).setUint16(4, n.length);
    parts.push(head, enc16(n));
    words.push(w);
    w += 3 + n.length;
  }
  return { bytes: concat(parts), words };
}

export interface TreeRecord {
  parent: number;
  kind: "file" | "folder";
  nameWords: number;
  folderOrdinal?: number;
  fileOrdinal?: number;
}

export function treeBlock(records: TreeRecord[]): Uint8Array {
  const out = new Uint8Array(records.length * 24);
  const v = new DataView(out.buffer);
  records.forEach((r, i) => {
    const at = i * 24;
    v.setUint32(at, i === 0 ? 0xffffffff : 0);
    v.setUint32(at + 4, i === 0 ? 0xffffffff : r.parent);
    v.setUint32(at + 8, r.kind === "file" ? 0x10000 : 0x20000);
    v.setUint32(at + 12, r.nameWords);
    v.setUint32(at + 16, r.folderOrdinal ?? 0);
    v.setUint32(at + 20, r.fileOrdinal ?? 0);
  });
  return out;
}

/** Seconds since 1904 of a time in milliseconds since 1970. */
export const macSeconds = (ms: number) => Math.floor(ms / 1000) + 2082844800;

export function folderMeta(rows: { date?: number; total?: bigint }[]): Uint8Array {
  const out = new Uint8Array(rows.length * 28);
  const v = new DataView(out.buffer);
  rows.forEach((r, i) => {
    // The first word is not read; a zero there would make a raw block look like a special record.
    v.setUint32(i * 28, 1);
    v.setUint32(i * 28 + 4, r.date ?? 0);
    v.setBigUint64(i * 28 + 12, r.total ?? 0n);
  });
  return out;
}

export function fileMeta(rows: { date?: number; size: bigint }[]): Uint8Array {
  const out = new Uint8Array(rows.length * 40);
  const v = new DataView(out.buffer);
  rows.forEach((r, i) => {
    v.setUint32(i * 40, 1);
    v.setUint32(i * 40 + 4, r.date ?? 0);
    v.setBigUint64(i * 40 + 24, r.size);
  });
  return out;
}

/** A volume record: "mT" with a text, "mD" with data; the value block 18 bytes after the key. */
export function volumeRecord(kind: "mT" | "mD", key: string, value: string, offsetUnits = 0): Uint8Array {
  const head = new Uint8Array(18);
  head[0] = 0x6d;
  head[1] = kind === "mT" ? 0x54 : 0x44;
  new DataView(head.buffer).setUint32(14, offsetUnits);
  const k = enc16(key);
  const value16 = concat([new Uint8Array(offsetUnits * 8), enc16(value), new Uint8Array(2)]);
  return concat([head, k, compressed(value16)]);
}

export interface DiskItem {
  /** Path below the disk's root, "/"-separated. */
  path: string;
  kind?: "file" | "folder";
  size?: number | bigint;
  /** Modification time, milliseconds since 1970; none when absent. */
  modified?: number;
}

export interface DiskSpec {
  /** The root's name; an empty text leaves the root's entry pointing at no name. */
  name: string;
  catalogued?: number;
  items: DiskItem[];
  /** The root's total; the sum of the sizes when absent. */
  rootTotal?: bigint;
  /** Store the folder or file metadata raw instead of compressed. */
  rawFolderMeta?: boolean;
  rawFileMeta?: boolean;
}

/** The four blocks of one disk. */
export function diskBlocks(spec: DiskSpec): Uint8Array {
  const names: string[] = [];
  const index = new Map<string, number>();
  const nameOf = (s: string) => {
    if (!index.has(s)) {
      index.set(s, names.length);
      names.push(s);
    }
    return index.get(s)!;
  };
  if (spec.name) nameOf(spec.name);
  const records: TreeRecord[] = [{ parent: 0, kind: "folder", nameWords: 0, folderOrdinal: 0 }];
  const nameIdx: number[] = [spec.name ? nameOf(spec.name) : -1];
  const folderAt = new Map<string, number>([["", 0]]);
  const folders: { date?: number; total?: bigint }[] = [{ date: spec.catalogued ? macSeconds(spec.catalogued) : 0 }];
  const files: { date?: number; size: bigint }[] = [];
  const ensureFolder = (path: string): number => {
    if (folderAt.has(path)) return folderAt.get(path)!;
    const cut = path.lastIndexOf("/");
    const parent = ensureFolder(cut < 0 ? "" : path.slice(0, cut));
    records.push({ parent, kind: "folder", nameWords: 0, folderOrdinal: folders.length });
    nameIdx.push(nameOf(path.slice(cut + 1)));
    folders.push({});
    folderAt.set(path, records.length - 1);
    return records.length - 1;
  };
  for (const it of spec.items) {
    if ((it.kind ?? "file") === "folder") {
      ensureFolder(it.path);
      continue;
    }
    const cut = it.path.lastIndexOf("/");
    const parent = ensureFolder(cut < 0 ? "" : it.path.slice(0, cut));
    records.push({ parent, kind: "file", nameWords: 0, fileOrdinal: files.length });
    nameIdx.push(nameOf(it.path.slice(cut + 1)));
    files.push({ size: BigInt(it.size ?? 0), date: it.modified === undefined ? 0 : macSeconds(it.modified) });
  }
  folders[0].total = spec.rootTotal ?? files.reduce((s, f) => s + f.size, 0n);
  const nb = namesBlock(names.length ? names : ["?"]);
  records.forEach((r, i) => (r.nameWords = nameIdx[i] < 0 ? 0xfffffff0 : nb.words[nameIdx[i]]));
  const fm = folderMeta(folders);
  const gm = fileMeta(files);
  return concat([
    compressed(nb.bytes),
    compressed(treeBlock(records)),
    spec.rawFolderMeta || fm.length === 0 ? fm : compressed(fm),
    spec.rawFileMeta || gm.length === 0 ? gm : compressed(gm),
  ]);
}

/** Bytes that are neither a block nor a record, to end a catalogue with. */
export const tail = (n = 32) => new Uint8Array(n).fill(0xee);

/** A whole catalogue: the head, the disks, then volume texts per disk (vUUID, vFileSystemType). */
export function buildCatalog(disks: DiskSpec[], volumes: { uuid?: string; fs?: string }[] = []): Uint8Array {
  const parts = [header(), ...disks.map(diskBlocks)];
  for (const v of volumes) {
    if (v.uuid) parts.push(volumeRecord("mT", "vUUID", v.uuid, 1));
    if (v.fs) parts.push(volumeRecord("mT", "vFileSystemType", v.fs));
  }
  parts.push(tail());
  return concat(parts);
}
