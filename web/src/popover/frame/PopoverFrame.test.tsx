// @vitest-environment happy-dom
import { act } from "react";
import { describe, expect, it } from "vitest";
import { fakeShell, flush, render } from "../../shared/frame/testing";
import { PopoverFrame } from "./PopoverFrame";

(globalThis as any).ResizeObserver ??= class {
  observe() {}
  disconnect() {}
};

describe("the popover frame", () => {
  it("has its header and footer, and pins itself while the quit confirmation is open", async () => {
    const shell = fakeShell();
    const { el, unmount } = await render(<PopoverFrame />);
    expect(el.querySelector(".pop-head .pop-title")!.textContent).toBe("Fennel Crag");
    expect(el.querySelector(".pop-foot .pop-open-lib")!.textContent).toBe("Open Fennel Crag");
    await act(async () => el.querySelector<HTMLButtonElement>(".pop-open-lib")!.click());
    await act(async () => el.querySelector<HTMLButtonElement>('[aria-label="Settings"]')!.click());
    await act(async () => el.querySelector<HTMLButtonElement>('[aria-label="Quit Fennel Crag"]')!.click());
    expect(el.querySelector(".quit-card h2")!.textContent).toBe("Quit Fennel Crag?");
    expect(document.activeElement?.textContent).toBe("Quit");
    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(el.querySelector(".quit-card")).toBeNull();
    await flush();
    const calls = shell.calls.filter(([c]) => c !== "plugin:window|set_size");
    expect(calls).toEqual([
      ["open_library", { route: null }],
      ["open_library", { route: "/settings" }],
      ["set_popover_pinned", { pinned: true }],
      ["set_popover_pinned", { pinned: false }],
    ]);
    expect(shell.calls.some(([c]) => c === "plugin:window|set_size")).toBe(true);
    await unmount();
  });
});
