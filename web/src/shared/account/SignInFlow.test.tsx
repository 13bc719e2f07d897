// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HostedError } from "../hosted/errors";
import { fakeShell, render } from "../frame/testing";

const session = vi.hoisted(() => ({
  signInWithPassword: vi.fn(),
  signUp: vi.fn(),
  resendSignupConfirmation: vi.fn(async () => {}),
}));
vi.mock("../hosted/session", () => session);
const { SignInFlow, PENDING_SIGNUP_KEY } = await import("./SignInFlow");

function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}
const button = (el: HTMLElement, text: string) => [...el.querySelectorAll("button")].find((b) => b.textContent === text)!;

beforeEach(() => {
  localStorage.clear();
  fakeShell();
  vi.useFakeTimers();
  session.signInWithPassword.mockReset();
  session.signUp.mockReset();
  session.signUp.mockResolvedValue({ session: null, alreadyRegistered: false });
});
afterEach(() => vi.useRealTimers());

async function toConfirmation(el: HTMLElement) {
  await act(async () => button(el, "Create one").click());
  type(el.querySelector<HTMLInputElement>('input[aria-label="Full name"]')!, " Ann ");
  type(el.querySelector<HTMLInputElement>('input[aria-label="Email"]')!, " ann@x.test ");
  type(el.querySelector<HTMLInputElement>('input[aria-label="Password"]')!, "Abcdefghijk1!");
  await act(async () => el.querySelector<HTMLInputElement>('input[type="checkbox"]')!.click());
  await act(async () => button(el, "Create account").click());
  expect(session.signUp.mock.calls[0][0]).toBe("ann@x.test");
  expect(session.signUp.mock.calls[0][3]).toEqual({
    full_name: "Ann",
    tos_version: "3.6",
    signup_source: { utm_source: "mac-app" },
    signup_client: "mac",
  });
  expect(localStorage.getItem(PENDING_SIGNUP_KEY)).toBe("ann@x.test");
  expect(el.querySelector('[data-testid="confirm-email-view"]')).not.toBeNull();
}

describe("waiting for the e-mail confirmation", () => {
  it("gives up at once on a wrong password, back to sign-in with the e-mail", async () => {
    const { el, unmount } = await render(<SignInFlow />);
    await toConfirmation(el);
    session.signInWithPassword.mockRejectedValue(new HostedError("Invalid login credentials", { code: "invalid_credentials" }));
    await act(async () => vi.advanceTimersByTimeAsync(10_000));
    expect(session.signInWithPassword).toHaveBeenCalledTimes(1);
    expect(el.querySelector<HTMLInputElement>('[data-testid="sign-in-view"] input[aria-label="Email"]')!.value).toBe("ann@x.test");
    await unmount();
  });

  it("keeps waiting while unconfirmed, every 10 s, then 30 s, and gives up after 30 minutes", async () => {
    const { el, unmount } = await render(<SignInFlow />);
    await toConfirmation(el);
    session.signInWithPassword.mockRejectedValue(new HostedError("Email not confirmed", { code: "email_not_confirmed" }));
    await act(async () => vi.advanceTimersByTimeAsync(5 * 60_000));
    const early = session.signInWithPassword.mock.calls.length;
    expect(early).toBe(30);
    await act(async () => vi.advanceTimersByTimeAsync(60_000));
    expect(session.signInWithPassword.mock.calls.length - early).toBe(2);
    expect(el.querySelector('[data-testid="confirm-email-view"]')).not.toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(25 * 60_000));
    expect(el.querySelector('[data-testid="sign-in-view"]')).not.toBeNull();
    await unmount();
  });
});
