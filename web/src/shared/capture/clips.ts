// Which files of a drive's stored tree are clips, how each one is decoded, and the list of clips
// a capture works on (hidden and cache folders skipped, spanned RED parts and image sequences
// counted once, proxies dropped where their original is on the drive).
import type { FileNode } from "../verify/tree";
import { splitProxies } from "../stills/proxies";

export type Decoder = "r3d" | "braw" | "arriraw" | "canonraw" | "native";

export const CONTAINER_VIDEO = new Set(["mov", "mp4", "m4v", "mxf", "avi", "mts", "m2ts", "mpg", "mpeg", "mkv"]);
export const STILLS = [
  "jpg",
  "jpeg",
  "png",
  "tif",
  "tiff",
  "heic",
  "heif",
  "dng",
  "cr2",
  "cr3",
  "nef",
  "arw",
  "raf",
  "orf",
  "rw2",
  "dpx",
  "exr",
  "gif",
  "bmp",
  "webp",
];
const DECODERS: Record<string, Decoder> = {
  r3d: "r3d",
  nev: "r3d",
  braw: "braw",
  ari: "arriraw",
  arx: "arriraw",
  crm: "canonraw",
  rmf: "canonraw",
  ...Object.fromEntries([...CONTAINER_VIDEO, ...STILLS].map((e) => [e, "native" as Decoder])),
};
const SEQUENCES = new Set(["ari", "arx", "dng", "dpx", "exr"]);

export interface ClipCandidate {
  path: string;
  name: string;
  dir: string;
  ext: string;
  decoder: Decoder;
  size: number | null;
  mtime: number | null;
  dataless: boolean;
}

/** The extension of a file name, lower-case, without the point; empty when none. */
export function extOf(name: string): string {
  const slash = name.lastIndexOf("/");
  const base = slash < 0 ? name : name.slice(slash + 1);
  const dot = base.lastIndexOf(".");
  return dot <= 0 ? "" : base.slice(dot + 1).toLowerCase();
}

/** The decoder for a file name, or null when it is not a clip. */
export function decoderFor(name: string): Decoder | null {
  const ext = extOf(name);
  return Object.prototype.hasOwnProperty.call(DECODERS, ext) ? DECODERS[ext] : null;
}

/** Whether a clip has several frames (container video and the moving camera RAW formats). */
export function isVideoClip(c: { ext: string; decoder: Decoder }): boolean {
  return (
    CONTAINER_VIDEO.has(c.ext) ||
    c.decoder === "r3d" ||
    c.decoder === "braw" ||
    c.decoder === "arriraw" ||
    (c.decoder === "canonraw" && c.ext === "crm")
  );
}

/** A cache or render folder, given its lower-case name and its parent's lower-case name. */
function isCacheFolder(name: string, parent: string): boolean {
  return (
    name === "thmbnl" ||
    (name === "sub" && (parent === "xdroot" || parent === "m4root")) ||
    (name === "icon" && parent === "contents") ||
    name === "adobe premiere pro video previews" ||
    name.endsWith(".prv") ||
    name === "cacheclip" ||
    name === "render files"
  );
}

const RED_PART = /^(.*)_(\d{3})\.r3d$/i;

export interface CollectOptions {
  skipProxies?: boolean;
  max?: number;
}
export interface Collected {
  clips: ClipCandidate[];
  total: number;
  cut: number;
}

/** The clips of a tree, in stored depth-first order; paths begin with the root's name. */
export function collectClips(root: FileNode | null | undefined, opts: CollectOptions = {}): Collected {
  let clips: ClipCandidate[] = [];
  if (root) {
    const walk = (node: FileNode, dir: string, parentLower: string, isRoot: boolean) => {
      const path = dir ? dir + "/" + node.name : node.name;
      if (node.kind === "directory") {
        const lower = node.name.toLowerCase();
        if (!isRoot && (node.name.startsWith(".") || isCacheFolder(lower, parentLower))) return;
        const kids = node.children ?? [];
        const redBases = new Set<string>();
        for (const k of kids) {
          const m = k.kind === "file" ? RED_PART.exec(k.name) : null;
          if (m && m[2] === "001") redBases.add(m[1].toLowerCase());
        }
        const seenRed = new Set<string>();
        const seenSeq = new Set<string>();
        for (const k of kids) {
          if (k.kind === "file") {
            if (k.name.startsWith(".")) continue;
            const decoder = decoderFor(k.name);
            if (!decoder) continue;
            const ext = extOf(k.name);
            const m = RED_PART.exec(k.name);
            if (m && redBases.has(m[1].toLowerCase())) {
              const base = m[1].toLowerCase();
              if (seenRed.has(base)) continue;
              seenRed.add(base);
            }
            if (SEQUENCES.has(ext)) {
              if (seenSeq.has(ext)) continue;
              seenSeq.add(ext);
            }
            clips.push({
              path: path + "/" + k.name,
              name: k.name,
              dir: isRoot ? "" : path,
              ext,
              decoder,
              size: typeof k.size === "number" ? k.size : null,
              mtime: typeof k.lastModified === "number" ? k.lastModified : null,
              dataless: k.dataless === true,
            });
          } else {
            walk(k, path, lower, false);
          }
        }
      }
    };
    if (root.kind === "directory") walk(root, "", "", true);
  }
  if (opts.skipProxies) clips = splitProxies(clips, (c) => c.path);
  const total = clips.length;
  if (opts.max !== undefined && clips.length > opts.max) clips = clips.slice(0, Math.max(0, opts.max));
  return { clips, total, cut: total - clips.length };
}

/** The absolute path of a tree path on the drive mounted at `mount` (the first segment dropped). */
export function absolutePath(mount: string, treePath: string): string {
  const slash = treePath.indexOf("/");
  const rest = slash < 0 ? "" : treePath.slice(slash + 1);
  return mount.replace(/\/+$/, "") + "/" + rest;
}
