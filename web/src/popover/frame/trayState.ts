// The status item as the popover page drives it: which state it shows, how a state is applied
// (icon and dot), and the eight-frame work animation while the popover is busy.
import { invoke } from "../../shared/shell";
import { realClock, type Clock } from "../../shared/frame/clock";

export type TrayState = "idle" | "needs" | "attention" | "offline" | "signedout";
export const TRAY_STATES: readonly TrayState[] = ["idle", "needs", "attention", "offline", "signedout"];

export interface TrayDrive {
  /** The drive matches a drive record. */
  matched: boolean;
  /** The verification of the scan this page ran on it since it was loaded, if any. */
  sessionVerification?: string | null;
  /** The drive's latest verification status from the hosted service. */
  latestVerification?: string | null;
}

export interface TrayInputs {
  preview: string | null;
  needsResponse: number;
  /** null while the connected drives have not been read yet. */
  drives: TrayDrive[] | null;
}

function mismatched(d: TrayDrive): boolean {
  const own = d.sessionVerification;
  if (own && own !== "indexed") return own === "mismatch";
  return d.latestVerification === "mismatch";
}

export function computeTrayState(i: TrayInputs): TrayState {
  if (i.preview !== null && (TRAY_STATES as readonly string[]).includes(i.preview)) return i.preview as TrayState;
  const needs = i.needsResponse > 0;
  if (i.drives === null) return needs ? "needs" : "idle";
  const matched = i.drives.filter((d) => d.matched);
  if (matched.some(mismatched)) return "attention";
  if (needs) return "needs";
  return matched.length === 0 ? "offline" : "idle";
}

type Call = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
const defaultCall: Call = (cmd, args) => invoke(cmd, args);

/** Shows a state: icon and dot, each call best effort. */
export async function applyTrayState(state: TrayState, call: Call = defaultCall): Promise<void> {
  const quiet = (p: Promise<unknown>) => p.catch(() => {});
  if (state === "needs" || state === "attention") {
    await quiet(call("set_tray_icon", { key: "idle" }));
    await quiet(call("set_tray_dot", { style: state === "needs" ? "needs" : "wrong" }));
    return;
  }
  await quiet(call("set_tray_dot", { style: null }));
  await quiet(call("set_tray_icon", { key: state }));
}

export function setTrayIcon(key: string, call: Call = defaultCall): void {
  call("set_tray_icon", { key }).catch(() => {});
}

const STEP_MS = 110;

/** The work animation: "work-0" … "work-7", stepping every 110 ms or standing at a percentage. */
export class WorkAnimator {
  private isRunning = false;
  private frame = 0;
  private lastPct: number | null | undefined = undefined;
  private timer: unknown = undefined;

  constructor(
    private readonly onStop: () => void,
    private readonly show: (key: string) => void = (k) => setTrayIcon(k),
    private readonly clock: Clock = realClock,
  ) {}

  get running(): boolean {
    return this.isRunning;
  }

  start(): void {
    if (this.isRunning) return;
    this.isRunning = true;
    this.lastPct = undefined;
    this.frame = 0;
    this.show("work-0");
    this.step();
  }

  setPct(pct: number | null): void {
    if (!this.isRunning || pct === this.lastPct) return;
    this.lastPct = pct;
    if (pct === null) {
      if (this.timer === undefined) this.step();
      return;
    }
    this.halt();
    const f = Math.min(7, Math.round((Math.min(100, Math.max(0, pct)) / 100) * 7));
    if (f !== this.frame) {
      this.frame = f;
      this.show(`work-${f}`);
    }
  }

  stop(): void {
    if (!this.isRunning) return;
    this.halt();
    this.isRunning = false;
    this.lastPct = undefined;
    this.onStop();
  }

  private step(): void {
    this.timer = this.clock.setTimeout(() => {
      this.frame = (this.frame + 1) % 8;
      this.show(`work-${this.frame}`);
      this.step();
    }, STEP_MS);
  }

  private halt(): void {
    if (this.timer !== undefined) this.clock.clearTimeout(this.timer);
    this.timer = undefined;
  }
}

/** The popover's activities that count as busy, keyed "mhl:", "report:", "copy:", "cloud:" + drive id. */
export class BusyTracker {
  private keys = new Set<string>();
  driveTask = false;

  get busy(): boolean {
    return this.driveTask || this.keys.size > 0;
  }

  feed(event: string, payload: unknown): void {
    const p = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
    const id = typeof p.driveId === "string" ? p.driveId : null;
    switch (event) {
      case "mhl://active":
        if (id) this.mark(`mhl:${id}`, p.active === true);
        break;
      case "report://active":
        if (id) this.mark(`report:${id}`, p.active === true);
        break;
      case "backupcopy://run":
        if (p.active === true && id) this.mark(`copy:${id}`, true);
        else for (const k of [...this.keys]) if (k.startsWith("copy:")) this.keys.delete(k);
        break;
      case "cloud://progress":
        if (id) this.mark(`cloud:${id}`, typeof p.total === "number" && typeof p.done === "number" && p.total > 0 && p.done < p.total);
        break;
    }
  }

  private mark(key: string, on: boolean): void {
    if (on) this.keys.add(key);
    else this.keys.delete(key);
  }
}
