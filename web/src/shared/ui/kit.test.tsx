// @vitest-environment happy-dom
import { act, useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { render } from "../frame/testing";
import { Button, Dialog, Field, IconButton, ProgressBar, TextInput } from "./index";

let cleanup: (() => Promise<void>) | null = null;
afterEach(async () => {
  await cleanup?.();
  cleanup = null;
});

describe("Field", () => {
  it("ties the label, help and error to the control", async () => {
    const r = await render(
      <Field label="Label" help="Shown on the drive." error="Give the drive a label.">
        <TextInput aria-describedby="outside" />
      </Field>,
    );
    cleanup = r.unmount;
    const input = r.el.querySelector("input")!;
    const label = r.el.querySelector("label")!;
    expect(label.htmlFor).toBe(input.id);
    const ids = input.getAttribute("aria-describedby")!.split(" ");
    expect(ids[0]).toBe("outside");
    expect(ids.slice(1).map((id) => document.getElementById(id)?.textContent)).toEqual(["Shown on the drive.", "Give the drive a label."]);
    expect(input.getAttribute("aria-invalid")).toBe("true");
  });
});

describe("buttons", () => {
  it("a busy button refuses clicks and says so; an icon button carries its name", async () => {
    let clicks = 0;
    const r = await render(
      <>
        <Button busy onClick={() => clicks++}>
          Save
        </Button>
        <IconButton label="Settings" icon={<svg />} />
      </>,
    );
    cleanup = r.unmount;
    const [save, icon] = [...r.el.querySelectorAll("button")];
    expect(save.disabled).toBe(true);
    expect(save.getAttribute("aria-busy")).toBe("true");
    save.click();
    expect(clicks).toBe(0);
    expect(icon.getAttribute("aria-label")).toBe("Settings");
  });
});

describe("ProgressBar", () => {
  it("reports a determinate value and leaves it out while indeterminate", async () => {
    const r = await render(
      <>
        <ProgressBar value={0.426} label="Scan" timeLeft="About 2 min left" />
        <ProgressBar value={null} label="Wait" />
      </>,
    );
    cleanup = r.unmount;
    const [a, b] = [...r.el.querySelectorAll('[role="progressbar"]')];
    expect(a.getAttribute("aria-valuenow")).toBe("43");
    expect(r.el.textContent).toContain("About 2 min left");
    expect(b.hasAttribute("aria-valuenow")).toBe(false);
  });
});

describe("Dialog", () => {
  it("takes focus inside and closes on Escape", async () => {
    function Host() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button id="opener" onClick={() => setOpen(true)}>
            Open
          </button>
          <Dialog open={open} onOpenChange={setOpen} title="Rename">
            <input id="inside" />
          </Dialog>
        </>
      );
    }
    const r = await render(<Host />);
    cleanup = r.unmount;
    const opener = document.getElementById("opener") as HTMLButtonElement;
    opener.focus();
    await act(async () => opener.click());
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute("aria-labelledby")).toBeTruthy();
    expect(dialog.contains(document.activeElement)).toBe(true);
    await act(async () => {
      document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });

  it("keeps the name it is given while the title follows its steps, and says it is modal", async () => {
    const r = await render(
      <Dialog open onOpenChange={() => {}} title="Borrower signature" label="Loan out">
        <p>Sign below.</p>
      </Dialog>,
    );
    cleanup = r.unmount;
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute("aria-label")).toBe("Loan out");
    expect(dialog.hasAttribute("aria-labelledby")).toBe(false);
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(dialog.querySelector("h2")!.textContent).toBe("Borrower signature");
  });
});
