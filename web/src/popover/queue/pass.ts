// One pass of the verification queue in the popover: the first stored or cadence item whose
// drive is connected and that may run now (see schedule.ts) runs through the drive-task
// runner; its outcome removes, keeps or marks it. Passes never overlap: one asked for during a
// pass runs once right after it. "report" items wait for their runner.
import type { VerifyQueueItem } from "../../shared/scans";
import { cadenceItems, inHoldHours, nextCandidate, outcomeAction, type Eligibility, type TaskAnswer } from "./schedule";

export interface PassDeps {
  stored: () => VerifyQueueItem[];
  records: () => Promise<
    { id: string; label: string | null; cadence: string | null; lastSnapshotAt: string | null; lastCheckAt: string | null }[]
  >;
  /** The connected drive of a record, if any. */
  connected: (driveId: string) => boolean;
  eligibility: () => Promise<Eligibility>;
  run: (item: VerifyQueueItem) => Promise<TaskAnswer>;
  remove: (id: string) => void;
  markFailed: (id: string) => void;
  hold: (on: boolean) => void;
  now: () => Date;
}

const RUNNABLE = new Set(["deep", "snapshot", "mhl", "report"]);

export class QueuePass {
  private running = false;
  private again = false;
  private holding = false;
  /** Items whose attempt failed in this page, by id, with the time. */
  readonly failedAt = new Map<string, number>();
  /** Drives whose cadence run failed, with the time. */
  readonly cadenceFailedAt = new Map<string, number>();

  constructor(private deps: PassDeps) {}

  async request(): Promise<void> {
    if (this.running) {
      this.again = true;
      return;
    }
    this.running = true;
    try {
      do {
        this.again = false;
        await this.once();
      } while (this.again);
    } finally {
      this.running = false;
    }
  }

  private setHold(on: boolean) {
    if (on === this.holding) return;
    this.holding = on;
    this.deps.hold(on);
  }

  release(): void {
    this.setHold(false);
  }

  private async once(): Promise<void> {
    const d = this.deps;
    const now = d.now();
    const stored = d.stored();
    const cadence = cadenceItems(await d.records().catch(() => []), stored, this.cadenceFailedAt, now);
    const candidates = [...stored, ...cadence]
      .filter((item) => RUNNABLE.has(item.kind) && d.connected(item.driveId))
      .map((item) => ({ item }));
    const e = await d.eligibility();
    this.setHold(candidates.length > 0 && e.signedIn && inHoldHours(now));
    if (candidates.length === 0) return;
    const next = nextCandidate(candidates, e, this.failedAt);
    if (!next) return;
    const item = next.item;
    let answer: TaskAnswer;
    try {
      answer = await d.run(item);
    } catch (err) {
      answer = err && typeof err === "object" && (err as { queued?: boolean }).queued ? "refused" : "error";
    }
    if (item.id.startsWith("cadence:")) {
      if (answer === "error") this.cadenceFailedAt.set(item.driveId, d.now().getTime());
      else this.cadenceFailedAt.delete(item.driveId);
      return;
    }
    // A run that made its own queue changes and left the item (paused, stopped) is passed over
    // like a failed one, so that a stop is not undone by the pass the freed channel starts.
    if (answer === "handled") this.failedAt.set(item.id, d.now().getTime());
    const action = outcomeAction(item, answer);
    if (action === "remove") {
      this.failedAt.delete(item.id);
      d.remove(item.id);
    } else if (action === "markFailed") {
      this.failedAt.set(item.id, d.now().getTime());
      d.markFailed(item.id);
    }
  }
}
