// The remote-job agent: announces this Mac to the hosted service every 30 s (name, version,
// connected drive records, label printers) and claims the jobs queued for it elsewhere, up to
// 25 a pass, running them one after another and writing progress and the outcome back into
// each job's row. Passes start at once, 20 s after the previous one ended, and on every insert
// notice of "desktop_jobs"; a pass asked for while one runs is dropped.

export const HEARTBEAT_MS = 30_000;
export const PASS_MS = 20_000;
export const JOBS_PER_PASS = 25;

export interface DesktopJob {
  id: string;
  action: string;
  drive_id: string | null;
  params: Record<string, unknown> | null;
}

export interface JobOutcome {
  ok: boolean;
  result?: unknown;
  error?: string;
}

export interface JobProgress {
  progress?: number;
  phase?: string | null;
  message?: string | null;
}

export type ProgressSink = (p: JobProgress) => void;

export interface LabelPrinterEntry {
  vendor: "brother" | "dymo";
  model: string;
  widthMm?: number;
  lengthMm?: number;
}

/** The hosted service as the agent uses it; every call may fail. */
export interface AgentHosted {
  heartbeat(args: Record<string, unknown>): Promise<void>;
  claim(args: { p_agent_id: string; p_drive_ids: string[]; p_only_print: boolean }): Promise<unknown>;
  /** Writes `fields` where the job is "claimed" or "running" (`activeOnly`), or in any state. */
  update(jobId: string, fields: Record<string, unknown>, activeOnly: boolean): Promise<void>;
  /** Calls back on every insert into "desktop_jobs"; answers the unsubscribe. */
  onInsert(callback: () => void): () => void;
}

export interface AgentProviders {
  agentId: () => string;
  mountedDriveIds: () => string[];
  hostName: () => Promise<string | null>;
  appVersion: () => Promise<string | null>;
  busy: () => boolean;
  labelPrinters: () => LabelPrinterEntry[] | null;
  runJob: (job: DesktopJob, sink: ProgressSink) => Promise<JobOutcome>;
}

export interface AgentClock {
  now: () => Date;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

const realClock: AgentClock = {
  now: () => new Date(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** A percentage as the job row holds it: rounded, within 0..100. */
export function clampProgress(p: number): number {
  if (!Number.isFinite(p)) return 0;
  return Math.min(100, Math.max(0, Math.round(p)));
}

/** The job of a claim answer: a row, or an array's first element; null for none or a row without `id`. */
export function claimedJob(answer: unknown): DesktopJob | null {
  const row = Array.isArray(answer) ? answer[0] : answer;
  if (!row || typeof row !== "object") return null;
  const j = row as Record<string, unknown>;
  if (typeof j.id !== "string" || j.id === "") return null;
  return {
    id: j.id,
    action: typeof j.action === "string" ? j.action : "",
    drive_id: typeof j.drive_id === "string" ? j.drive_id : null,
    params: j.params && typeof j.params === "object" && !Array.isArray(j.params) ? (j.params as Record<string, unknown>) : null,
  };
}

/** The heartbeat's parameters; `p_label_printers` only once the list is known (an empty list too). */
export function heartbeatArgs(p: {
  agentId: string;
  hostName: string | null;
  appVersion: string | null;
  mounted: string[];
  printers: LabelPrinterEntry[] | null;
}): Record<string, unknown> {
  const args: Record<string, unknown> = {
    p_agent_id: p.agentId,
    p_host_name: p.hostName,
    p_app_version: p.appVersion,
    p_mounted: p.mounted,
  };
  if (p.printers !== null) args.p_label_printers = p.printers;
  return args;
}

/** The row fields of a progress report: absent members stay out. */
export function progressFields(p: JobProgress, at: Date): Record<string, unknown> {
  const f: Record<string, unknown> = { status: "running", updated_at: at.toISOString() };
  if (p.progress !== undefined) f.progress = clampProgress(p.progress);
  if (p.phase !== undefined) f.phase = p.phase;
  if (p.message !== undefined) f.message = p.message;
  return f;
}

export function endFields(o: JobOutcome, at: Date): Record<string, unknown> {
  const t = at.toISOString();
  return o.ok
    ? { status: "succeeded", progress: 100, phase: null, result: o.result ?? null, finished_at: t, updated_at: t }
    : { status: "failed", error: o.error || "The task failed unexpectedly.", finished_at: t, updated_at: t };
}

export interface RunningAgent {
  stop: () => void;
  /** A claim pass (what an insert notice starts); resolves when it ended or was dropped. */
  pass: () => Promise<void>;
}

export function startAgent(hosted: AgentHosted, p: AgentProviders, clock: AgentClock = realClock): RunningAgent {
  let stopped = false;
  let passing = false;
  let hostName: string | null = null;
  let appVersion: string | null = null;
  let beatTimer: unknown = null;
  let passTimer: unknown = null;
  p.hostName().then(
    (h) => (hostName = h),
    () => {},
  );
  p.appVersion().then(
    (v) => (appVersion = v),
    () => {},
  );

  const beat = async () => {
    if (stopped) return;
    try {
      await hosted.heartbeat(
        heartbeatArgs({ agentId: p.agentId(), hostName, appVersion, mounted: p.mountedDriveIds(), printers: p.labelPrinters() }),
      );
    } catch {
      // best effort
    }
    if (!stopped) beatTimer = clock.setTimeout(() => void beat(), HEARTBEAT_MS);
  };

  const write = (id: string, fields: Record<string, unknown>, activeOnly: boolean) => hosted.update(id, fields, activeOnly).catch(() => {});

  const pass = async () => {
    if (stopped || passing) return;
    passing = true;
    try {
      for (let n = 0; n < JOBS_PER_PASS && !stopped; n++) {
        let job: DesktopJob | null;
        try {
          job = claimedJob(await hosted.claim({ p_agent_id: p.agentId(), p_drive_ids: p.mountedDriveIds(), p_only_print: p.busy() }));
        } catch {
          job = null;
        }
        if (!job) break;
        const id = job.id;
        void write(id, progressFields({ phase: null, progress: 0 }, clock.now()), true);
        let outcome: JobOutcome;
        try {
          outcome = await p.runJob(job, (rep) => void write(id, progressFields(rep, clock.now()), true));
        } catch (e) {
          outcome = { ok: false, error: e instanceof Error && e.message ? e.message : "The task failed unexpectedly." };
        }
        await write(id, endFields(outcome, clock.now()), false);
      }
    } finally {
      passing = false;
    }
  };

  const periodic = () => {
    passTimer = clock.setTimeout(async () => {
      await pass();
      if (!stopped) periodic();
    }, PASS_MS);
  };

  void beat();
  void pass();
  const off = hosted.onInsert(() => void pass());
  periodic();

  return {
    pass,
    stop: () => {
      stopped = true;
      if (beatTimer !== null) clock.clearTimeout(beatTimer);
      if (passTimer !== null) clock.clearTimeout(passTimer);
      off();
    },
  };
}
