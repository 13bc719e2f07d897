// The first-stills question: asked only for a drive with no hosted scan, no scan waiting in the
// offline queue and no local capture, and never when a lookup fails.
import { describe, expect, it } from "vitest";
import { isFirstStillsDecision, type FirstStillsLookups } from "./first";

const fails = async (): Promise<never> => {
  throw new Error("offline");
};
const answer =
  <T>(v: T) =>
  async () =>
    v;

describe("the first-stills question", () => {
  it.each<[string, Partial<FirstStillsLookups>, boolean]>([
    ["nothing anywhere", {}, true],
    ["a hosted scan", { latestScanCount: answer(1) }, false],
    ["a scan waiting in the offline queue", { hasQueuedScan: answer(true) }, false],
    ["a local capture", { hasLocalCapture: answer(true) }, false],
    ["the hosted lookup failing", { latestScanCount: fails }, false],
    ["the offline queue failing", { hasQueuedScan: fails }, false],
  ])("%s", async (_, over, want) => {
    const lookups: FirstStillsLookups = {
      latestScanCount: answer(0),
      hasQueuedScan: answer(false),
      hasLocalCapture: answer(false),
      ...over,
    };
    expect(await isFirstStillsDecision("d1", lookups)).toBe(want);
  });
});
