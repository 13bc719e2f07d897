// Where the popover's frame ends and its features begin: the body's sections, in their fixed
// order, the refresh that the header's button runs, and what the status item is computed from.
// Features fill these in; the frame draws and applies them.
import type { ComponentType } from "react";
import type { TrayDrive } from "./trayState";
import { Registry, Slot } from "../../shared/frame/registry";

export const BODY_SECTIONS = ["justConnected", "verifyQueue", "unexpectedQuit", "needsResponse", "shipments", "drives", "thisMac"] as const;
export type BodySection = (typeof BODY_SECTIONS)[number];

const sections = new Registry<BodySection, ComponentType>();
export function registerBodySection(name: BodySection, component: ComponentType): void {
  sections.put(name, component);
}
export function bodySection(name: BodySection): ComponentType | undefined {
  return sections.get(name);
}

type Refresher = () => Promise<void>;
const refreshers = new Registry<Refresher, Refresher>();
/** Registers work of the header's Refresh (reload connected drives, drive records). */
export function registerRefresh(fn: Refresher): () => void {
  return refreshers.put(fn, fn);
}
export async function runRefresh(): Promise<void> {
  await Promise.all(refreshers.list().map((f) => f()));
}

// ---- what the status item is computed from ----

export interface TrayFacts {
  needsResponse: number;
  drives: TrayDrive[] | null;
  /** A drive task or This Mac scan of this page runs. */
  driveTask: boolean;
  /** Tree-cache prefetch progress, while one runs. */
  prefetch: { done: number; total: number; fetched: number } | null;
  /** Backup copy progress (0..1) while a copy reports and no scan runs. */
  copyFraction: number | null;
}

let facts: TrayFacts = { needsResponse: 0, drives: null, driveTask: false, prefetch: null, copyFraction: null };
const watchers = new Set<(f: TrayFacts) => void>();

export function trayFacts(): TrayFacts {
  return facts;
}
export function updateTrayFacts(change: Partial<TrayFacts>): void {
  facts = { ...facts, ...change };
  for (const w of watchers) w(facts);
}
export function watchTrayFacts(w: (f: TrayFacts) => void): () => void {
  watchers.add(w);
  return () => watchers.delete(w);
}

// ---- the task channel, as far as the frame asks about it ----

export interface TaskChannelProbe {
  /** The key of the drive task holding the one-task lock, or null. */
  holder: () => string | null;
  /** Whether the holding task is a deep verification. */
  deep: () => boolean;
}

const noChannel: TaskChannelProbe = { holder: () => null, deep: () => false };
const channel = new Slot<TaskChannelProbe>();
/** The one-drive-task lock tells the frame who holds it. */
export function registerTaskChannel(probe: TaskChannelProbe): void {
  channel.set(probe);
}
export function taskChannelHolder(): string | null {
  try {
    return (channel.get() ?? noChannel).holder();
  } catch {
    return null;
  }
}
export function taskChannelDeep(): boolean {
  try {
    return (channel.get() ?? noChannel).deep() === true;
  } catch {
    return false;
  }
}

// ---- work that lives while the main view is shown ----

/** Starts a piece of work when the main view starts; answers its stop (or nothing). */
export type MainViewWork = () => (() => void) | void;

const mainViewWork = new Registry<MainViewWork, MainViewWork>();
/**
 * Registers work that runs while the popover's main (signed-in) view is shown: started each time
 * the view starts, in registration order, and stopped when it goes away. Answers the removal.
 */
export function registerMainViewWork(work: MainViewWork): () => void {
  return mainViewWork.put(work, work);
}

/** Starts every registered piece of work; answers the function that stops them all. */
export function startMainViewWork(): () => void {
  const stops: (() => void)[] = [];
  for (const w of mainViewWork.list()) {
    try {
      const stop = w();
      if (typeof stop === "function") stops.push(stop);
    } catch (e) {
      console.error("main view work failed to start:", e);
    }
  }
  return () => {
    for (const stop of stops.reverse()) {
      try {
        stop();
      } catch {
        // one stop failing does not keep the others running
      }
    }
  };
}

// ---- the error line under the header ----

const errorWatchers = new Set<(text: string | null) => void>();
/** Shows a text in the popover's error line (null clears it). */
export function showPopoverError(text: string | null): void {
  for (const w of errorWatchers) w(text);
}
export function watchPopoverError(w: (text: string | null) => void): () => void {
  errorWatchers.add(w);
  return () => errorWatchers.delete(w);
}
