// Running a claimed job with the popover's own runners, and the agent's life while the
// popover's signed-in view is shown.
import { invoke, listen } from "../../shared/shell";
import { RunEvent } from "../../shared/frame/events";
import { cacheOwner } from "../../shared/frame/cache";
import { hosted, rpc, subscribeRows } from "../../shared/hosted";
import { matchDrive } from "../../shared/drives";
import { phaseLabel } from "../../shared/run/labels";
import type { RunMeasure } from "../../shared/run/model";
import { readKey, writeKey } from "../../shared/frame/storage";
import { driveList } from "../drives/store";
import { runDriveTask, runnerBusy } from "../scans/runner";
import { startAgent, type AgentHosted, type DesktopJob, type JobOutcome, type ProgressSink } from "./agent";
import { printRemoteLabels } from "./print";
import { PrinterCache } from "./printers";

export const AGENT_ID_KEY = "fc_agent_id";
export const PRINTERS_EVERY_MS = 60_000;

/** This agent's id: made once and kept in page storage; a fresh one per use when storage fails. */
export function agentId(): string {
  const kept = readKey(AGENT_ID_KEY);
  if (kept) return kept;
  const id = crypto.randomUUID();
  return writeKey(AGENT_ID_KEY, id) ? id : crypto.randomUUID();
}

let receiver: ProgressSink | null = null;

export interface RunDeps {
  userId: () => string | null;
  connected: () => { drive: Parameters<typeof runDriveTask>[0]; record: Parameters<typeof runDriveTask>[1] }[];
  openLibrary: (route: string) => Promise<void>;
  runTask: typeof runDriveTask;
  /** The heartbeat's label printers, emptied when a print job reads the printers. */
  printers?: { clear(): void };
}

const defaultRunDeps: RunDeps = {
  userId: cacheOwner,
  connected: () => {
    const { drives, records } = driveList();
    return (drives ?? []).flatMap((drive) => {
      const record = matchDrive(drive, records);
      return record ? [{ drive, record }] : [];
    });
  },
  openLibrary: async (route) => void (await invoke("open_library", { route })),
  runTask: runDriveTask,
};

export async function runJob(job: DesktopJob, sink: ProgressSink, deps: RunDeps = defaultRunDeps): Promise<JobOutcome> {
  if (job.action === "print_labels") {
    sink({ phase: "Printing", progress: 0 });
    return printRemoteLabels(job.drive_id, job.params, deps.userId(), deps.printers ? { printers: deps.printers } : {});
  }
  const hit = deps.connected().find((c) => c.record.id === job.drive_id);
  if (!hit) return { ok: false, error: "That drive is no longer connected to this Mac." };
  if (job.action === "stills") {
    await deps.openLibrary("/drive/" + hit.record.id + "/previews");
    return { ok: true };
  }
  const deep = job.action === "deep_verify";
  sink({ phase: deep ? "Verifying" : "Indexing", progress: 0 });
  receiver = sink;
  try {
    const answer = await deps.runTask(hit.drive, hit.record, deep, true);
    if (answer === "done") return { ok: true };
    if (answer === "refused") return { ok: false, error: "Another drive task was already running. Try again shortly." };
    return { ok: false, error: "The task did not finish. Check the app for details." };
  } finally {
    receiver = null;
  }
}

const agentHosted: AgentHosted = {
  heartbeat: async (args) => void (await rpc("desktop_agent_heartbeat", args)),
  claim: (args) => rpc("claim_desktop_job", args),
  update: async (id, fields, activeOnly) => {
    let q = hosted().from("desktop_jobs").update(fields).eq("id", id);
    if (activeOnly) q = q.in("status", ["claimed", "running"]);
    await q;
  },
  onInsert: (callback) => {
    const off = subscribeRows("desktop-jobs-agent", { event: "INSERT", table: "desktop_jobs" }, () => callback());
    return () => void off().catch(() => {});
  },
};

/** Starts the agent; answers its stop. */
export function startRemoteJobs(): () => void {
  const printers = new PrinterCache();
  const offs: Promise<() => void>[] = [];
  offs.push(
    listen<RunMeasure | { driveId: null }>(RunEvent.measure, (e) => {
      const m = e.payload as RunMeasure;
      if (!receiver || !m || typeof m.driveId !== "string") return;
      receiver({ phase: phaseLabel(m.phase), ...(m.pct !== null ? { progress: m.pct } : {}), message: m.counts || null });
    }).then((off) => () => void off()),
  );
  offs.push(
    listen("drives://changed", () => {
      printers.clear();
      void printers.refresh().catch(() => {});
    }).then((off) => () => void off()),
  );
  void printers.refresh().catch(() => {});
  const timer = setInterval(() => {
    if (!runnerBusy()) void printers.refresh().catch(() => {});
  }, PRINTERS_EVERY_MS);
  const agent = startAgent(agentHosted, {
    agentId,
    mountedDriveIds: () => defaultRunDeps.connected().map((c) => c.record.id),
    hostName: () => invoke<string>("host_name").catch(() => null),
    appVersion: () => invoke<string>("plugin:app|version").catch(() => null),
    busy: runnerBusy,
    labelPrinters: () => printers.current(),
    runJob: (job, sink) => runJob(job, sink, { ...defaultRunDeps, printers }),
  });
  return () => {
    agent.stop();
    clearInterval(timer);
    for (const o of offs)
      o.then(
        (off) => off(),
        () => {},
      );
  };
}
