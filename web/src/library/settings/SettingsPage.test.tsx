// @vitest-environment happy-dom
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { fakeShell, flush, render } from "../../shared/frame/testing";
import { SAVED_KEY as SAVED_LUTS_KEY } from "../../shared/looks/looks";
import { SettingsPage } from "./SettingsPage";

let shell: ReturnType<typeof fakeShell>;
beforeEach(() => {
  localStorage.clear();
  shell = fakeShell((cmd) => {
    if (cmd === "plugin:app|version") return "1.0.37";
    if (cmd === "login_item_enabled") return true;
    if (cmd === "plugin:updater|check") return null;
    return null;
  });
});

const sectionTitles = (el: HTMLElement) => [...el.querySelectorAll(".set-section h2")].map((h) => h.textContent);
const button = (el: HTMLElement, text: string) => [...el.querySelectorAll("button")].find((b) => b.textContent === text)!;

describe("the settings page", () => {
  it("removes a saved look by its library file, keeping another that shares its id, and drops the section with the last", async () => {
    // Ids repeat ("lut-" + list length + ...): two looks imported at the same list length collide.
    localStorage.setItem(
      SAVED_LUTS_KEY,
      JSON.stringify([
        { id: "lut-0-15-Warm", path: "/luts/Warm-2.CUBE", sourcePath: "/Users/a/Warm.CUBE", name: "Warm look.CUBE", colorMode: "direct" },
        { id: "lut-0-15-Warm", path: "/luts/Warm-1.CUBE", name: "Warm.cube", colorMode: "input-aware", sourceColorSpace: "C-Log3" },
      ]),
    );
    const { el, unmount } = await render(<SettingsPage />);
    await flush();
    expect(sectionTitles(el)).toEqual(
      expect.arrayContaining(["Account", "General", "Snapshots", "Stills", "Verification", "Backups", "LUTs", "About"]),
    );
    const section = () => el.querySelector('[data-section="LUTs"]');
    expect(section()!.textContent).toContain("Warm look/Users/a/Warm.CUBE");
    expect(section()!.textContent).toContain("Warm/luts/Warm-1.CUBE");
    const removes = () => [...section()!.querySelectorAll("button")].filter((b) => b.textContent === "Remove");
    expect(removes().map((b) => b.title)).toEqual([
      "Remove Warm-2.CUBE. Your original .cube is untouched.",
      "Remove Warm-1.CUBE. Your original .cube is untouched.",
    ]);
    await act(async () => removes()[0].click());
    await flush();
    expect(JSON.parse(localStorage.getItem(SAVED_LUTS_KEY)!).map((l: { path: string }) => l.path)).toEqual(["/luts/Warm-1.CUBE"]);
    expect(shell.calls.filter(([c]) => c === "remove_lut_file").map(([, a]) => a)).toEqual([{ path: "/luts/Warm-2.CUBE" }]);
    expect(removes()).toHaveLength(1);
    await act(async () => removes()[0].click());
    await flush();
    expect(sectionTitles(el)).not.toContain("LUTs");
    expect(JSON.parse(localStorage.getItem(SAVED_LUTS_KEY)!)).toEqual([]);
    expect(shell.calls.filter(([c]) => c === "remove_lut_file").map(([, a]) => a)).toEqual([
      { path: "/luts/Warm-2.CUBE" },
      { path: "/luts/Warm-1.CUBE" },
    ]);
    await unmount();
  });

  it("shows the stored updater error until a manual check answers", async () => {
    localStorage.setItem("fc.updaterError", "Could not fetch a valid release JSON from the remote");
    const { el, unmount } = await render(<SettingsPage />);
    await flush();
    expect(el.querySelector('[data-testid="settings-version"]')!.textContent).toBe("Fennel Crag 1.0.37");
    expect(el.querySelector('[data-testid="update-message"]')!.textContent).toBe(
      "This copy couldn't reach the update channel on launch, so it may not be able to update itself. Reinstall from fennelcrag.com if it keeps happening. (Could not fetch a valid release JSON from the remote)",
    );
    await act(async () => button(el, "Check for updates").click());
    await flush();
    await flush();
    expect(el.querySelector('[data-testid="update-message"]')!.textContent).toBe("You're up to date.");
    expect(localStorage.getItem("fc.updaterError")).toBeNull();
    await unmount();
  });

  it("writes a changed setting and announces it in this window", async () => {
    const { el, unmount } = await render(<SettingsPage />);
    let announced = 0;
    window.addEventListener("fc:settings-changed", () => announced++);
    const notify = el.querySelector<HTMLButtonElement>('[aria-label="Notifications"]')!;
    expect(notify.getAttribute("aria-checked")).toBe("true");
    await act(async () => notify.click());
    expect(JSON.parse(localStorage.getItem("fc_agent_settings")!).notify).toBe(false);
    expect(announced).toBe(1);
    expect(notify.getAttribute("aria-checked")).toBe("false");
    await unmount();
  });
});
