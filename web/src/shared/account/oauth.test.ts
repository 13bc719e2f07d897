// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, flush } from "../frame/testing";

const session = vi.hoisted(() => ({
  providerSignInUrl: vi.fn(
    async (_p: string, redirect: string) => `http://hosted.test/authorize?redirect_to=${encodeURIComponent(redirect)}`,
  ),
  exchangeCode: vi.fn(async (_code: string) => ({ user: { identities: [], app_metadata: { provider: "google" } } })),
}));
vi.mock("../hosted/session", () => session);
const { startOAuthSignIn, signInProvider, OAUTH_CALLBACK } = await import("./oauth");

let shell: ReturnType<typeof fakeShell>;
const listenFails = { on: false };

beforeEach(() => {
  listenFails.on = false;
  shell = fakeShell((cmd) => {
    if (cmd === "oauth_listen") {
      if (listenFails.on) throw "no free OAuth port (8765-8767)";
      return 8766;
    }
    if (cmd === "plugin:event|listen") return 1;
    return null;
  });
  session.exchangeCode.mockClear();
});
afterEach(() => vi.useRealTimers());

async function started() {
  for (let i = 0; i < 20 && !shell.calls.some(([c]) => c === "plugin:opener|open_url"); i++) await flush();
}

describe("provider sign-in", () => {
  it("answers the listener's failure text", async () => {
    listenFails.on = true;
    expect(await startOAuthSignIn("google")).toBe("no free OAuth port (8765-8767)");
  });

  it.each([
    [{ code: "abc", error: null }, null],
    [{ code: null, error: "access_denied" }, "access_denied"],
    [{ code: null, error: null }, "No authorization code returned."],
  ])("settles on the callback %o", async (payload, answer) => {
    const done = startOAuthSignIn("apple");
    await started();
    const open = shell.calls.find(([c]) => c === "plugin:opener|open_url")!;
    const state = shell.calls.find(([c]) => c === "oauth_listen")![1].state;
    expect(state).toMatch(/^[0-9a-f-]{36}$/);
    // The redirect brings the listener's state back with the code.
    expect(open[1].url).toContain(encodeURIComponent(`http://localhost:8766/?state=${state}`));
    shell.event(OAUTH_CALLBACK, payload);
    expect(await done).toBe(answer);
    expect(session.exchangeCode).toHaveBeenCalledTimes(payload.code ? 1 : 0);
  });

  it("gives up after 300 seconds", async () => {
    vi.useFakeTimers();
    const done = startOAuthSignIn("google");
    for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(await done).toBe("Sign-in timed out. Please try again.");
  });

  it("names the provider of the latest identity, else the app metadata's", () => {
    const s = (identities: unknown[], provider?: string) => ({ user: { identities, app_metadata: { provider } } }) as never;
    expect(
      signInProvider(
        s([
          { provider: "google", last_sign_in_at: "2026-01-01" },
          { provider: "apple", last_sign_in_at: "2026-02-01" },
        ]),
      ),
    ).toBe("apple");
    expect(
      signInProvider(
        s([
          { provider: "google", last_sign_in_at: "2026-01-01" },
          { provider: "apple", last_sign_in_at: "2026-01-01" },
        ]),
      ),
    ).toBe("google");
    expect(signInProvider(s([], "apple"))).toBe("apple");
  });
});
