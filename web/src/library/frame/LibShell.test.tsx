// @vitest-environment happy-dom
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { fakeShell, render } from "../../shared/frame/testing";
import { LibShell, RAIL_PINNED_KEY } from "./LibShell";
import { currentRoute } from "./router";

const signedIn = { kind: "signedIn", userId: "u1", email: null, session: {} as never } as const;

beforeEach(() => {
  localStorage.clear();
  window.location.hash = "";
  fakeShell();
});

describe("the library shell", () => {
  it("carries the view and tab, and draws the title bar of a signed-in user", async () => {
    const { el, unmount } = await render(<LibShell route={{ view: "details", tab: "custody", driveId: "d1" }} signIn={signedIn} />);
    const shell = el.querySelector(".lib-shell")!;
    expect([shell.getAttribute("data-view"), shell.getAttribute("data-tab")]).toEqual(["details", "custody"]);
    const search = el.querySelector<HTMLInputElement>(".lib-search")!;
    expect([search.placeholder, search.getAttribute("aria-label")]).toEqual(["Search drives and files", "Search files across all drives"]);
    const pin = el.querySelector<HTMLButtonElement>('[aria-label="Keep sidebar expanded"]')!;
    await act(async () => pin.click());
    expect(localStorage.getItem(RAIL_PINNED_KEY)).toBe("1");
    expect(el.querySelector('[aria-label="Unpin sidebar"]')).not.toBeNull();
    await unmount();
  });

  it.each([
    [{ kind: "signedOut" } as const, "Sign in from the menu-bar popover to open your library."],
    [
      { kind: "needsFactor", userId: "u1", email: null, session: {} as never } as const,
      "Sign in from the menu-bar popover to open your library.",
    ],
  ])("shows %o without a title bar search", async (signIn, text) => {
    const { el, unmount } = await render(<LibShell route={{ view: "overview", tab: "files" }} signIn={signIn} />);
    expect(el.querySelector(".lib-workspace")!.textContent).toBe(text);
    expect(el.querySelector(".lib-search")).toBeNull();
    await unmount();
  });

  it("shows the splash only after 150 ms while the sign-in is not known", async () => {
    const { el, unmount } = await render(<LibShell route={{ view: "overview", tab: "files" }} signIn={{ kind: "unknown" }} />);
    expect(el.querySelector(".lib-workspace")!.textContent).toBe("");
    await act(async () => new Promise((r) => setTimeout(r, 170)));
    expect(el.querySelector(".lib-workspace")!.textContent).toBe("Fennel CragOpening your library…");
    await unmount();
  });

  it("switches to the search route when the search text is not blank", async () => {
    const { el, unmount } = await render(<LibShell route={{ view: "overview", tab: "files" }} signIn={signedIn} />);
    const search = el.querySelector<HTMLInputElement>(".lib-search")!;
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(search, "A001");
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(currentRoute().view).toBe("search");
    await unmount();
  });

  it("shows the set-up sheet over the route under it", async () => {
    window.location.hash = "#/drive/d1/backups";
    const { root, el, unmount } = await render(<LibShell route={currentRoute()} signIn={signedIn} />);
    window.location.hash = "#/setup?mount=%2FVolumes%2FA";
    await act(async () => root.render(<LibShell route={currentRoute()} signIn={signedIn} />));
    expect(el.querySelector(".lib-shell")!.getAttribute("data-view")).toBe("setup");
    expect(el.querySelector(".lib-workspace [data-testid]")!.getAttribute("data-testid")).toBe("view-details");
    // the set-up view draws its own sheet beside the workspace, not in it
    expect(el.querySelector('.lib-workspace [data-testid="view-setup"]')).toBeNull();
    expect(el.querySelector('[data-testid="view-setup"]')).not.toBeNull();
    await unmount();
  });
});
