// Reading a drive's MHL lists: single lists and ASC MHL chains, grouped into manifest items.
import { chainStatus, type ChainStatus } from "./chain";
import { isOnAVolume, volumesRoot } from "../shell/volumes";
import { deps } from "./deps";
import { folderOf, generationNumber, inAscFolder, mhlBaseDir, parseMhl, unionMhlGenerations, type ParsedMhl } from "./parse";
import type { MhlVerifyReport } from "./verify";

export interface ManifestItem {
  path: string;
  parsed: ParsedMhl | null;
  parseError: string | null;
  generations: number;
  chain?: { gen: number; path: string; parsed: ParsedMhl }[];
  chainStatus: ChainStatus | null;
  checked: boolean;
  report?: MhlVerifyReport;
}

export const NO_GENERATION = "No generation of this chain could be read.";
export const NO_NEWEST_GENERATION = "The newest generation of this chain could not be read.";
export const pickOnADrive = (root: string) => `Choose MHL files that live on a drive (under ${root}).`;

function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : String(e);
}

export function findMhlFiles(mountPoint: string): Promise<string[]> {
  return deps.invoke<string[]>("find_mhl_files", { mountPoint });
}

export async function readMhlFileWithSource(path: string): Promise<{ parsed: ParsedMhl; xml: string }> {
  const xml = await deps.invoke<string>("read_text_file", { path });
  return { parsed: parseMhl(xml), xml };
}

export async function readMhlFile(path: string): Promise<ParsedMhl> {
  return (await readMhlFileWithSource(path)).parsed;
}

export async function readTextFileOrNull(path: string): Promise<string | null> {
  try {
    return await deps.invoke<string>("read_text_file", { path });
  } catch {
    return null;
  }
}

// The system open dialog for MHL files on a drive; null when nothing was chosen.
export async function pickAndParseMhls(): Promise<{ path: string; parsed: ParsedMhl }[] | null> {
  const root = await volumesRoot(deps.invoke);
  const chosen = await deps.invoke<string | string[] | null>("plugin:dialog|open", {
    options: {
      title: "Import MHL manifests",
      multiple: true,
      defaultPath: root,
      filters: [{ name: "MHL manifest", extensions: ["mhl"] }],
    },
  });
  const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
  if (paths.length === 0) return null;
  if (paths.some((p) => !isOnAVolume(p, root))) throw new Error(pickOnADrive(root));
  return Promise.all(paths.map(async (path) => ({ path, parsed: await readMhlFile(path) })));
}

function joinPath(dir: string, rel: string): string {
  return dir === "/" ? `/${rel}` : `${dir}/${rel}`;
}

async function readChain(paths: string[]): Promise<ManifestItem> {
  const sorted = [...paths].sort((a, b) => generationNumber(a) - generationNumber(b));
  const newest = sorted[sorted.length - 1];
  const read = await Promise.all(
    sorted.map(async (path) => {
      try {
        const { parsed, xml } = await readMhlFileWithSource(path);
        return { gen: generationNumber(path), path, parsed, xml };
      } catch {
        return null;
      }
    }),
  );
  const ok = read.filter((r): r is NonNullable<typeof r> => r !== null).sort((a, b) => a.gen - b.gen);
  if (ok.length === 0) throw new Error(NO_GENERATION);
  if (!ok.some((r) => r.path === newest)) throw new Error(NO_NEWEST_GENERATION);
  const chainXml = await readTextFileOrNull(joinPath(mhlBaseDir(newest), "ascmhl/ascmhl_chain.xml"));
  return {
    path: newest,
    parsed: unionMhlGenerations(ok.map((r) => r.parsed)),
    parseError: null,
    generations: paths.length,
    chain: ok.map(({ gen, path, parsed }) => ({ gen, path, parsed })),
    chainStatus: await chainStatus(chainXml, ok),
    checked: true,
  };
}

// The manifests of a drive: each list on its own, each ASC MHL folder as one chain item whose
// entries are the union of its generations.
export async function discoverDriveManifests(mountPoint: string): Promise<ManifestItem[]> {
  const paths = await findMhlFiles(mountPoint);
  if (paths.length === 0) return [];
  const groups = new Map<string, string[]>();
  for (const p of paths) {
    const key = inAscFolder(p) ? `chain:${folderOf(p)}` : `file:${p}`;
    groups.set(key, [...(groups.get(key) ?? []), p]);
  }
  const newestOf = (key: string, ps: string[]) =>
    key.startsWith("chain:") ? [...ps].sort((a, b) => generationNumber(a) - generationNumber(b)).pop()! : ps[0];
  const ordered = [...groups.entries()]
    .map(([key, ps]) => ({ key, ps, newest: newestOf(key, ps) }))
    .sort((a, b) => (a.newest < b.newest ? -1 : a.newest > b.newest ? 1 : 0));
  return Promise.all(
    ordered.map(async ({ key, ps, newest }): Promise<ManifestItem> => {
      try {
        if (key.startsWith("chain:")) return await readChain(ps);
        return { path: newest, parsed: await readMhlFile(newest), parseError: null, generations: 1, chainStatus: null, checked: true };
      } catch (e) {
        return { path: newest, parsed: null, parseError: messageOf(e), generations: ps.length, chainStatus: null, checked: false };
      }
    }),
  );
}
