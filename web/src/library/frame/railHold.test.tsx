// @vitest-environment happy-dom
// The sidebar's hold: drawn once every pending entry has its answer, and never kept blank past
// RAIL_HOLD_MS by an answer that does not come.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, useState } from "react";
import { render } from "../../shared/frame/testing";
import { RAIL_HOLD_MS, useRailHeld, useRailHold } from "./views";

let answer: ((known: boolean) => void) | null = null;
function Entry() {
  const [known, setKnown] = useState(false);
  answer = setKnown;
  useRailHold(!known);
  return null;
}
function Rail() {
  return <nav data-held={useRailHeld() ? "yes" : "no"} />;
}
const held = (el: HTMLElement) => el.querySelector("nav")!.getAttribute("data-held");

describe("the sidebar's hold", () => {
  afterEach(() => vi.useRealTimers());

  it("holds while an entry waits, and lets go when its answer comes", async () => {
    vi.useFakeTimers();
    const r = await render(
      <>
        <Rail />
        <Entry />
      </>,
    );
    expect(held(r.el)).toBe("yes");
    await act(async () => vi.advanceTimersByTime(RAIL_HOLD_MS / 2));
    expect(held(r.el)).toBe("yes");
    await act(async () => answer!(true));
    expect(held(r.el)).toBe("no");
    await r.unmount();
  });

  it("lapses after RAIL_HOLD_MS when the answer never comes", async () => {
    vi.useFakeTimers();
    const r = await render(
      <>
        <Rail />
        <Entry />
      </>,
    );
    await act(async () => vi.advanceTimersByTime(RAIL_HOLD_MS - 1));
    expect(held(r.el)).toBe("yes");
    await act(async () => vi.advanceTimersByTime(1));
    expect(held(r.el)).toBe("no");
    await r.unmount();
  });
});
