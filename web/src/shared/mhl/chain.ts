// ASC MHL chain check: every generation file's C4 ID (SHA-512 of its bytes in base 58) against
// the ID the chain file "ascmhl_chain.xml" recorded for it.
import { attribute, elementText, fileNameOf } from "./parse";

export type ChainStatus = "intact" | "mismatch" | "incomplete";

const B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

export function base58(bytes: Uint8Array): string {
  let n = 0n;
  for (const b of bytes) n = (n << 8n) | BigInt(b);
  let out = "";
  while (n > 0n) {
    out = B58[Number(n % 58n)] + out;
    n /= 58n;
  }
  return out;
}

type Digest = (data: Uint8Array) => Promise<ArrayBuffer>;

function pageDigest(): Digest | null {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) return null;
  return (data) => subtle.digest("SHA-512", data as BufferSource);
}

// The C4 ID of a text's UTF-8 bytes; null when the page has no SHA-512 facility.
export async function c4Id(text: string, digest: Digest | null = pageDigest()): Promise<string | null> {
  if (!digest) return null;
  try {
    const hash = new Uint8Array(await digest(new TextEncoder().encode(text)));
    return "c4" + base58(hash).padStart(88, "1");
  } catch {
    return null;
  }
}

export interface ChainEntry {
  sequence: number;
  path: string;
  c4: string;
}

// The usable entries of a chain file (a "sequencenr", a "path" and a "c4"), by sequence number.
export function parseChainFile(xml: string): ChainEntry[] {
  const out: ChainEntry[] = [];
  const re = /<hashlist(\s[^>]*)?>([\s\S]*?)<\/hashlist\s*>/gi;
  for (let m = re.exec(xml); m; m = re.exec(xml)) {
    const seq = attribute(m[1] ?? "", "sequencenr");
    const path = elementText(m[2], "path");
    const c4 = elementText(m[2], "c4");
    if (seq === null || !/^\s*[0-9]+\s*$/.test(seq) || path === null || c4 === null) continue;
    out.push({ sequence: Number(seq), path, c4 });
  }
  return out.sort((a, b) => a.sequence - b.sequence);
}

// The status of a chain from its chain file's text and the generation files that were read
// (path and text); null when there is no chain file, no usable entry or no digest facility.
export async function chainStatus(
  chainXml: string | null,
  generations: { path: string; xml: string }[],
  digest: Digest | null = pageDigest(),
): Promise<ChainStatus | null> {
  if (chainXml === null) return null;
  const entries = parseChainFile(chainXml);
  if (entries.length === 0 || !digest) return null;
  const ids = new Map<string, string | null>();
  for (const g of generations) ids.set(fileNameOf(g.path), await c4Id(g.xml, digest));
  if ([...ids.values()].every((v) => v === null)) return null;
  for (const e of entries) {
    const name = fileNameOf(e.path);
    if (ids.has(name) && ids.get(name) !== null && ids.get(name) !== e.c4) return "mismatch";
  }
  const named = new Set(entries.map((e) => fileNameOf(e.path)));
  const incomplete =
    entries.some((e) => !ids.has(fileNameOf(e.path)) || ids.get(fileNameOf(e.path)) === null) ||
    [...ids.keys()].some((n) => !named.has(n)) ||
    entries.some((e, i) => e.sequence !== i + 1);
  return incomplete ? "incomplete" : "intact";
}
