import { describe, expect, it } from "vitest";
import { TOS_GRACE_UNTIL, tosConsentCurrent } from "./tos";
import {
  clearFactorCache,
  firstVerifiedTotp,
  mfaErrorText,
  needsSecondFactor,
  normaliseRecoveryCode,
  recoveryLockMinutes,
  recoveryRefusalText,
  serverHasFactor,
  sessionAal,
  setMfaClient,
} from "./mfa";
import { passwordStrength, strengthColour } from "./password";

const token = (claims: unknown) => `h.${Buffer.from(JSON.stringify(claims)).toString("base64url")}.s`;
const verified = { id: "f1", factor_type: "totp", status: "verified", created_at: "2026-01-02T00:00:00Z" };

describe("consent versions", () => {
  const before = TOS_GRACE_UNTIL - 1;
  const from = TOS_GRACE_UNTIL;
  it.each([
    ["2.9", before, true],
    ["2.9", from, false],
    ["3.0", from, true],
    ["3.6", from, true],
    [" 3.6 ", from, true],
    ["3", before, true], // counts as 0.0, an older version, inside the grace period
    ["3", from, false],
    ["3.0.1", from, false],
    [null, before, false],
  ] as const)("%s at %s counts: %s", (version, now, expected) => {
    expect(tosConsentCurrent(version, now)).toBe(expected);
  });
});

describe("the two-factor rule", () => {
  it.each([
    ["aal2 claim", token({ aal: "aal2" }), "aal2"],
    ["aal1 claim", token({ aal: "aal1" }), "aal1"],
    ["one part", "abc", "aal1"],
    ["not JSON", "a.!!!.b", "aal1"],
  ])("reads the level of %s", (_n, access_token, expected) => {
    expect(sessionAal({ access_token })).toBe(expected);
  });

  it("picks the oldest verified TOTP factor", () => {
    const factors = [
      { id: "new", factor_type: "totp", status: "verified", created_at: "2026-03-01" },
      { id: "unverified", factor_type: "totp", status: "unverified", created_at: "2025-01-01" },
      { id: "phone", factor_type: "phone", status: "verified", created_at: "2025-01-01" },
      { id: "old", factor_type: "totp", status: "verified", created_at: "2026-02-01" },
    ];
    expect(firstVerifiedTotp(factors)?.id).toBe("old");
    expect(firstVerifiedTotp([])).toBeNull();
  });

  it("with the factor listing failing, follows the session user's own factors", async () => {
    clearFactorCache();
    setMfaClient({ auth: { mfa: { listFactors: async () => ({ data: null, error: { message: "offline" } }) } } } as never);
    const answer = await serverHasFactor("u1");
    expect(answer).toBeNull();
    const aal1 = token({ aal: "aal1" });
    expect(needsSecondFactor({ access_token: aal1, user: { factors: [verified] } }, answer)).toBe(true);
    expect(needsSecondFactor({ access_token: aal1, user: { factors: [] } }, answer)).toBe(false);
    expect(needsSecondFactor({ access_token: aal1, user: { factors: [] } }, true)).toBe(true);
    expect(needsSecondFactor({ access_token: token({ aal: "aal2" }), user: { factors: [verified] } }, true)).toBe(false);
    expect(needsSecondFactor(null, true)).toBe(false);
    setMfaClient(null);
  });

  it("caches the server's answer per user until cleared, and not a failure", async () => {
    clearFactorCache();
    let calls = 0;
    let fail = true;
    setMfaClient({
      auth: {
        mfa: {
          listFactors: async () => (calls++, fail ? { data: null, error: { message: "x" } } : { data: { totp: [verified] }, error: null }),
        },
      },
    } as never);
    expect(await serverHasFactor("u1")).toBeNull();
    fail = false;
    expect(await serverHasFactor("u1")).toBe(true);
    expect(await serverHasFactor("u1")).toBe(true);
    expect(calls).toBe(2);
    clearFactorCache();
    expect(await serverHasFactor("u1")).toBe(true);
    expect(calls).toBe(3);
    setMfaClient(null);
  });

  it("refuses to run without a client", async () => {
    clearFactorCache();
    expect(await serverHasFactor("u9")).toBeNull();
    const { verifyTotpCode } = await import("./mfa");
    await expect(verifyTotpCode("123456")).rejects.toThrow("mfaActions: setMfaClient() was not called");
  });
});

describe("recovery and code texts", () => {
  it.each([
    [61, 2],
    [30, 1],
    [undefined, 15],
    [60, 1],
    [0, 1],
  ])("a lock of %s seconds asks for %s minutes", (seconds, minutes) => {
    expect(recoveryLockMinutes(seconds)).toBe(minutes);
  });

  it.each([
    [{ reason: "locked", retryAfterSeconds: 61 }, "Too many attempts. Try again in 2 minutes."],
    [{ reason: "locked", retryAfterSeconds: 30 }, "Too many attempts. Try again in 1 minute."],
    [{ reason: "locked" }, "Too many attempts. Try again in 15 minutes."],
    [{ reason: "no_codes" }, "This account has no recovery codes left. Contact help@x.test to regain access."],
    [{ reason: "invalid" }, "That recovery code did not work. Codes are one-time; check for a used one."],
  ])("refusal %o", (answer, text) => {
    expect(recoveryRefusalText(answer, "help@x.test")).toBe(text);
  });

  it("normalises a typed recovery code", () => {
    expect(normaliseRecoveryCode("abcde-12345")).toBe("ABCDE12345");
    expect(normaliseRecoveryCode("abcd-12345")).toHaveLength(9);
    expect(normaliseRecoveryCode("abcdef-12345")).toHaveLength(11);
  });

  it.each([
    ["Rate limit reached", "Too many attempts. Wait a minute, then try again."],
    ["Invalid TOTP code entered", "That code did not work. Check the time on your phone and try the newest code."],
    ["MFA challenge has expired", "That code did not work. Check the time on your phone and try the newest code."],
    ["Network down", "Network down"],
    ["", "Something went wrong. Try again."],
  ])("code failure %j", (message, text) => {
    expect(mfaErrorText(message)).toBe(text);
  });
});

describe("password strength", () => {
  it.each([
    ["", 0, "#ef4444"],
    ["abc", 1, "#ef4444"],
    ["abcD", 2, "#f97316"],
    ["abcD1", 3, "#fbbf24"],
    ["abcD1!", 4, "#60a5fa"],
    ["abcdefghD1!x", 5, "#34d399"],
  ])("%j passes %s rules", (p, n, colour) => {
    expect(passwordStrength(p)).toBe(n);
    expect(strengthColour(n)).toBe(colour);
  });
});
