// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fakeShell, flush, render } from "../frame/testing";
import { clearFactorCache, setMfaClient } from "./mfa";
import { TwoFactorView } from "./TwoFactorView";

const verified = { id: "f1", factor_type: "totp", status: "verified", created_at: "2026-01-01" };
let tried: string[] = [];

function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

beforeEach(() => {
  fakeShell();
  clearFactorCache();
  tried = [];
  setMfaClient({
    auth: {
      mfa: {
        listFactors: async () => ({ data: { totp: [verified] }, error: null }),
        challengeAndVerify: async ({ code }: { code: string }) => {
          tried.push(code);
          return code === "654321" ? { data: {}, error: null } : { data: null, error: { message: "Invalid TOTP code entered" } };
        },
      },
    },
  } as never);
});
afterEach(() => setMfaClient(null));

describe("the two-factor view", () => {
  it("keeps digits only, submits at the sixth, empties the field on a failed code", async () => {
    const { el, unmount } = await render(<TwoFactorView email="a@b.test" />);
    expect(el.textContent).toContain("Enter the 6-digit code from your authenticator app for a@b.test.");
    const field = el.querySelector<HTMLInputElement>('input[aria-label="Authentication code"]')!;
    const verify = [...el.querySelectorAll("button")].find((b) => b.textContent === "Verify")!;
    await act(async () => type(field, "12 3-45"));
    expect(field.value).toBe("12345");
    expect(verify.disabled).toBe(true);
    expect(tried).toEqual([]);
    await act(async () => type(field, "123456"));
    await flush();
    expect(tried).toEqual(["123456"]);
    expect(field.value).toBe("");
    expect(el.querySelector('[role="alert"]')!.textContent).toBe(
      "That code did not work. Check the time on your phone and try the newest code.",
    );
    // A failed code may be tried again; the right one passes.
    await act(async () => type(field, "123456"));
    await flush();
    await act(async () => type(field, "654321"));
    await flush();
    expect(tried).toEqual(["123456", "123456", "654321"]);
    await unmount();
  });

  it("takes a recovery code of exactly 10 letters and digits", async () => {
    const { el, unmount } = await render(<TwoFactorView email={null} />);
    const toRecovery = [...el.querySelectorAll("button")].find((b) => b.textContent?.startsWith("Lost your authenticator"))!;
    await act(async () => toRecovery.click());
    const field = el.querySelector<HTMLInputElement>('input[aria-label="Recovery code"]')!;
    const use = () => [...el.querySelectorAll("button")].find((b) => b.textContent === "Use recovery code")!;
    for (const [typed, enabled] of [
      ["abcd-12345", false],
      ["abcde-12345", true],
      ["abcdef-12345", false],
    ] as const) {
      await act(async () => type(field, typed));
      expect(use().disabled, typed).toBe(!enabled);
    }
    await unmount();
  });
});
