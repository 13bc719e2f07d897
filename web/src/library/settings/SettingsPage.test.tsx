// @vitest-environment happy-dom
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { fakeShell, flush, render } from "../../shared/frame/testing";
import { SAVED_LUTS_KEY, SettingsPage } from "./SettingsPage";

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
  it("shows the looks section only while looks are saved", async () => {
    localStorage.setItem(SAVED_LUTS_KEY, JSON.stringify([{ id: "l1", path: "/luts/Warm.CUBE", sourcePath: "/Users/a/Warm.CUBE", name: "Warm.CUBE" }]));
    const { el, unmount } = await render(<SettingsPage />);
    await flush();
    expect(sectionTitles(el)).toEqual(expect.arrayContaining(["Account", "General", "Snapshots", "Stills", "Verification", "Backups", "LUTs", "About"]));
    expect(el.querySelector('[data-section="LUTs"]')!.textContent).toContain("Warm/Users/a/Warm.CUBE");
    const remove = button(el, "Remove");
    expect(remove.title).toBe("Remove Warm.CUBE. Your original .cube is untouched.");
    await act(async () => remove.click());
    await flush();
    expect(sectionTitles(el)).not.toContain("LUTs");
    expect(JSON.parse(localStorage.getItem(SAVED_LUTS_KEY)!)).toEqual([]);
    expect(shell.calls.find(([c]) => c === "remove_lut_file")![1]).toEqual({ path: "/luts/Warm.CUBE" });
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
