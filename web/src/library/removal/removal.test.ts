// @vitest-environment happy-dom
import { describe, expect, it, vi } from "vitest";
import { freedBytes, libraryBoxLabel, pendingTexts, quitAfterRemoval, type UninstallSurvey } from "./removal";

const survey = (over: Partial<UninstallSurvey> = {}): UninstallSurvey => ({
  always: [
    { label: "App data", path: "/a", bytes: 1000, exists: true },
    { label: "Caches", path: "/c", bytes: 5_000_000, exists: false },
  ],
  thumbnails: { label: "Thumbnail library", path: "/t", bytes: 1_234_567_890, exists: true },
  thumbnailCaptures: 12,
  thumbnailsInsideAppData: true,
  pendingSnapshots: 0,
  loginItem: null,
  ...over,
});

describe("removal survey", () => {
  it.each([
    [survey(), "Also delete the thumbnail library (1.2 GB, 12 captures)"],
    [survey({ thumbnailCaptures: 0 }), "Also delete the thumbnail library (1.2 GB)"],
  ])("library box %#", (s, label) => {
    expect(libraryBoxLabel(s)).toBe(label);
  });

  it("frees the existing items, and the library when ticked", () => {
    expect(freedBytes(survey(), false)).toBe(1000);
    expect(freedBytes(survey(), true)).toBe(1_234_568_890);
    expect(freedBytes(survey({ thumbnails: null }), true)).toBe(1000);
  });

  it.each([
    [1, "1 snapshot has not reached the server yet", "Discard this snapshot"],
    [2, "2 snapshots have not reached the server yet", "Discard these snapshots"],
  ])("%s queued", (n, title, box) => {
    expect(pendingTexts(n)).toMatchObject({ title, box });
  });
});

describe("quitting", () => {
  it("quits 2 s after a sign-out that never answers, with storage cleared", async () => {
    vi.useFakeTimers();
    localStorage.setItem("k", "v");
    sessionStorage.setItem("s", "v");
    const quit = vi.fn(async () => null);
    const done = quitAfterRemoval({ signOut: () => new Promise(() => {}), quit, wait: (ms) => new Promise((r) => setTimeout(r, ms)) });
    await vi.advanceTimersByTimeAsync(1999);
    expect(quit).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(quit).toHaveBeenCalledOnce();
    expect(localStorage.length + sessionStorage.length).toBe(0);
    vi.useRealTimers();
  });

  it("a failing sign-out does not stop the quit", async () => {
    const quit = vi.fn(async () => null);
    await quitAfterRemoval({
      signOut: async () => {
        throw new Error("x");
      },
      quit,
      wait: () => new Promise(() => {}),
    });
    expect(quit).toHaveBeenCalledOnce();
  });
});
