// Test helpers: the local stand-in of the hosted service as a child process on a free port with
// a fresh in-memory database, and a memory storage standing in for the pages' shared storage.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import WebSocket from "ws";
import { initHosted, resetHostedForTests, type PageKind } from "./client";
import { signInWithPassword } from "./session";

const HOSTED_RUN = resolve(__dirname, "../../../../hosted/run");

/** The stand-in's seeded user (hosted/seed/seed.json), who owns the seeded team. */
export const SEED_USER: { email: string; password: string } = JSON.parse(
  readFileSync(resolve(__dirname, "../../../../hosted/seed/seed.json"), "utf8"),
).users[0];

export interface StandIn {
  url: string;
  anonKey: string;
  serviceKey: string;
  stop(): Promise<void>;
}

export async function startStandIn(): Promise<StandIn> {
  const dir = mkdtempSync(join(tmpdir(), "fc-hosted-web-"));
  const infoFile = join(dir, "info.json");
  const child = spawn(HOSTED_RUN, [], {
    env: { ...process.env, FC_HOSTED_PORT: "0", FC_HOSTED_JWT_SECRET: randomBytes(32).toString("hex"), FC_HOSTED_INFO_FILE: infoFile },
    stdio: ["ignore", "ignore", "inherit"],
  });
  const t0 = Date.now();
  while (!existsSync(infoFile)) {
    if (Date.now() - t0 > 90_000 || child.exitCode !== null) throw new Error("the hosted stand-in did not start");
    await new Promise((r) => setTimeout(r, 50));
  }
  const info = JSON.parse(readFileSync(infoFile, "utf8"));
  return {
    ...info,
    async stop() {
      if (child.exitCode === null) {
        const done = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await done;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export class MemoryStorage {
  readonly map = new Map<string, string>();
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, v);
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

/** A call to the stand-in with the service key. */
export async function serviceFetch(s: StandIn, method: string, path: string, body?: unknown): Promise<any> {
  const res = await fetch(s.url + path, {
    method,
    headers: {
      apikey: s.serviceKey,
      Authorization: `Bearer ${s.serviceKey}`,
      "Content-Type": "application/json",
      Prefer: "return=representation",
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

export interface SignedInStandIn {
  standIn: StandIn;
  /** The signed-in user's id ("" when the file signs in itself). */
  userId: string;
}

/**
 * The start of every file that talks to the stand-in: starts it, points this page's client at it
 * (memory storage, realtime over `ws`) and signs in, as the seeded user unless `user` names
 * another (null signs in no one). `prepare` runs on the started stand-in before the sign-in, for
 * example to add the user it signs in as. End with `stopSignedIn` in afterAll.
 */
export async function startSignedIn(
  options: { page?: PageKind; user?: { email: string; password: string } | null; prepare?: (s: StandIn) => Promise<void> } = {},
): Promise<SignedInStandIn> {
  const standIn = await startStandIn();
  await options.prepare?.(standIn);
  resetHostedForTests();
  initHosted({
    page: options.page ?? "popover",
    settings: { url: standIn.url, anonKey: standIn.anonKey },
    storage: new MemoryStorage(),
    transport: WebSocket,
  });
  const user = options.user === undefined ? SEED_USER : options.user;
  const userId = user ? (await signInWithPassword(user.email, user.password)).user.id : "";
  return { standIn, userId };
}

/** Drops this page's client and stops the stand-in (a file whose start failed has none). */
export async function stopSignedIn(s: StandIn | undefined): Promise<void> {
  resetHostedForTests();
  await s?.stop();
}
