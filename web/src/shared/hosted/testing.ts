// Test helpers: the local stand-in of the hosted service as a child process on a free port with
// a fresh in-memory database, and a memory storage standing in for the pages' shared storage.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const HOSTED_RUN = resolve(__dirname, "../../../../hosted/run");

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
