// Keeps the status item in step with the popover: the computed state while idle, the work
// animation while busy, the prefetch frames while trees are fetched.
import { listen } from "../../shared/shell";
import { BackupEvent, CloudEvent, MhlEvent, ReportEvent } from "../../shared/frame/events";
import type { RunMeasure } from "../../shared/run/model";
import { trayFacts, watchTrayFacts, type TrayFacts } from "./slots";
import { applyTrayState, BusyTracker, computeTrayState, setTrayIcon, WorkAnimator, type TrayState } from "./trayState";

export class TrayController {
  private preview: string | null = null;
  private applied: TrayState | null = null;
  private measure: RunMeasure | null = null;
  private readonly busy = new BusyTracker();
  private readonly animator = new WorkAnimator(() => this.reapply(true));
  private signedIn = false;

  setPreview(p: string | null): void {
    this.preview = p;
    this.update();
  }

  setSignedIn(on: boolean): void {
    this.signedIn = on;
    if (on) this.update(true);
    else this.animator.stop();
  }

  onMeasure(m: RunMeasure | null): void {
    this.measure = m;
    this.update();
  }

  onActivity(event: string, payload: unknown): void {
    this.busy.feed(event, payload);
    this.update();
  }

  async listen(): Promise<void> {
    await Promise.all(
      [MhlEvent.active, ReportEvent.active, BackupEvent.run, CloudEvent.progress].map((name) =>
        listen(name, (e) => this.onActivity(name, e.payload)).catch(() => {}),
      ),
    );
    watchTrayFacts(() => this.update());
  }

  private update(force = false): void {
    if (!this.signedIn) return;
    const f: TrayFacts = trayFacts();
    this.busy.driveTask = f.driveTask;
    if (this.busy.busy) {
      this.animator.start();
      if (this.measure) this.animator.setPct(this.measure.pct);
      else if (f.driveTask) this.animator.setPct(null);
      else if (f.copyFraction !== null) this.animator.setPct(Math.round(f.copyFraction * 100));
      return;
    }
    this.animator.stop();
    if (f.prefetch && f.prefetch.fetched > 0 && f.prefetch.done < f.prefetch.total) {
      setTrayIcon(`work-${Math.min(7, Math.round((f.prefetch.done / Math.max(1, f.prefetch.total)) * 7))}`);
      this.applied = null;
      return;
    }
    this.reapply(force);
  }

  private reapply(force: boolean): void {
    if (!this.signedIn || this.animator.running) return;
    const f = trayFacts();
    const state = computeTrayState({ preview: this.preview, needsResponse: f.needsResponse, drives: f.drives });
    if (!force && state === this.applied) return;
    this.applied = state;
    void applyTrayState(state);
  }
}
