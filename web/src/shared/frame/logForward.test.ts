import { describe, expect, it } from "vitest";
import { scrubText } from "../reports/redact";
import { createForwarder, lineText, redactSecrets } from "./logForward";

function collect() {
  const lines: [number, string][] = [];
  const fwd = createForwarder("library", async (level, message) => void lines.push([level, message]));
  return { fwd, lines };
}

describe("page log forwarding", () => {
  it("forwards 1,000 identical errors as one line, at error level, tagged with the page", () => {
    const { fwd, lines } = collect();
    for (let i = 0; i < 1000; i++) fwd.forward("error", "tree_cache_read failed: disk gone");
    fwd.forward("warn", "tree_cache_read failed: disk gone");
    expect(lines).toEqual([
      [5, "[library] tree_cache_read failed: disk gone"],
      [4, "[library] tree_cache_read failed: disk gone"],
    ]);
  });

  it("forwards a repeated line again once the memory was emptied past 500 other lines", () => {
    const { fwd, lines } = collect();
    fwd.forward("error", "again");
    for (let i = 0; i < 501; i++) fwd.forward("error", `other ${i}`);
    fwd.forward("error", "again");
    expect(lines.filter(([, m]) => m === "[library] again")).toHaveLength(2);
  });

  it("tells lines apart by their first 300 characters and cuts them to 4,000", () => {
    const { fwd, lines } = collect();
    const head = "x".repeat(300);
    fwd.forward("error", head + "a".repeat(5000));
    fwd.forward("error", head + "b");
    expect(lines).toHaveLength(1);
    expect(lines[0][1]).toHaveLength("[library] ".length + 4000);
  });

  it("joins console arguments: errors with their stack, strings as they are, the rest as JSON", () => {
    const e = new Error("boom");
    e.stack = "Error: boom\n    at f (x.js:1)";
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(lineText(["scan", e, { n: 1 }, 7, cyclic])).toBe('scan boom\nError: boom\n    at f (x.js:1) {"n":1} 7 [object Object]');
  });

  const jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJl";
  it.each([
    ["a bearer token", "Authorization: Bearer abc.DEF-123_x=", "Authorization: Bearer [redacted]"],
    ["a JWT-like string", `token was ${jwt} here`, "token was [redacted] here"],
    ["an access_token in JSON", '{"access_token":"s3cr3t","user":"u1"}', '{"access_token":"[redacted]","user":"u1"}'],
    ["a refresh_token in a query", "GET /auth?refresh_token=r3fr3sh&x=1", "GET /auth?refresh_token=[redacted]&x=1"],
    ["an escaped token inside a string", '"{\\"refresh_token\\":\\"abc\\"}"', '"{\\"refresh_token\\":\\"[redacted]\\"}"'],
    [
      "a window secret in a stack line",
      "TypeError: x\n    at load (http://127.0.0.1:41234/w/4f0c9e1d2b3a4f0c9e1d2b3a4f0c9e1d2b3a4f0c9e1d2b3a/assets/index-abc.js:1:99)",
      "TypeError: x\n    at load (http://127.0.0.1:41234/w/[redacted]/assets/index-abc.js:1:99)",
    ],
    [
      "a window secret in a page address",
      "GET http://localhost:9/w/abcdef0123456789/library.html 404",
      "GET http://localhost:9/w/[redacted]/library.html 404",
    ],
    ["ordinary text", "snapshot of A001 failed: Permission denied.", "snapshot of A001 failed: Permission denied."],
  ])("redacts %s before the line leaves the page", (_name, input, expected) => {
    expect(redactSecrets(input)).toBe(expected);
    const { fwd, lines } = collect();
    fwd.forward("warn", input);
    expect(lines[0][1]).toBe("[library] " + expected);
  });
});

describe("the one secret table of the page log and problem reports", () => {
  const uuid = "6f1d3a7e-2b4c-4d5e-8f90-1a2b3c4d5e6f";
  const share = "0123456789abcdef".repeat(4);
  const noOne = { home: "", user: "", names: [] };
  // input, the page log's line, the problem report's text
  it.each([
    [
      "a window secret at the end",
      "open http://127.0.0.1:41234/w/4f0c9e1d2b3a4f0c9e1d2b3a4f0c9e1d",
      "open http://127.0.0.1:41234/w/[redacted]",
      "open http://127.0.0.1:41234/w/[token]",
    ],
    ["a window secret before a query", "GET /w/abcdef0123456789?x=1 404", "GET /w/[redacted]?x=1 404", "GET /w/[token]?x=1 404"],
    [
      "a window secret in a stack line",
      "at f (http://127.0.0.1:9/w/abcdef0123456789abcdef/a.js:1:2)",
      "at f (http://127.0.0.1:9/w/[redacted]/a.js:1:2)",
      "at f (http://127.0.0.1:9/w/[token]/a.js:1:2)",
    ],
    [
      "a share link",
      `opened http://127.0.0.1:54321/s/${share} twice`,
      "opened http://127.0.0.1:54321/s/[redacted] twice",
      "opened http://127.0.0.1:54321/s/[token] twice",
    ],
    ["a share token in JSON", `{"token":"${share}","label":"x"}`, '{"token":"[redacted]","label":"x"}', '{"token":"[token]","label":"x"}'],
    ["a share token parameter", `{"p_token":"${share}"}`, '{"p_token":"[redacted]"}', '{"p_token":"[token]"}'],
    [
      "a share password",
      '{"p_drive_scan_id":"s1","p_password":"hunter 22"}',
      '{"p_drive_scan_id":"s1","p_password":"[redacted]"}',
      '{"p_drive_scan_id":"s1","p_password":"[token]"}',
    ],
    [
      "a JSON password with spaces and quotes",
      '{"email":"e","password":"my \\"pass\\" word","x":1}',
      '{"email":"e","password":"[redacted]","x":1}',
      '{"email":"e","password":"[token]","x":1}',
    ],
    [
      "an escaped JSON password",
      '"{\\"password\\":\\"pw 1\\"}"',
      '"{\\"password\\":\\"[redacted]\\"}"',
      '"{\\"password\\":\\"[token]\\"}"',
    ],
    ["a form password", "body password=hunter22&x=1", "body password=[redacted]&x=1", "body password=[token]&x=1"],
    [
      "a provider sign-in code in the callback address",
      `GET http://localhost:53682/?code=${uuid}&state=s`,
      "GET http://localhost:53682/?code=[redacted]&state=s",
      "GET http://localhost:53682/?code=[token]&state=s",
    ],
    [
      "a sign-in code in the callback payload",
      `{"code":"${uuid}","error":null}`,
      '{"code":"[redacted]","error":null}',
      '{"code":"[token]","error":null}',
    ],
    [
      "an authenticator code",
      '{"challenge_id":"c","code":"123456"}',
      '{"challenge_id":"c","code":"[redacted]"}',
      '{"challenge_id":"c","code":"[token]"}',
    ],
    ["a recovery code", '{"code":"ABCDE-12345"}', '{"code":"[redacted]"}', '{"code":"[token]"}'],
    [
      "a PKCE exchange",
      `{"auth_code":"${uuid}","code_verifier":"v3r-1f13r_x"}`,
      '{"auth_code":"[redacted]","code_verifier":"[redacted]"}',
      '{"auth_code":"[token]","code_verifier":"[token]"}',
    ],
    [
      "a stored PKCE verifier",
      'sb-x-auth-token-code-verifier: "abc123def"',
      'sb-x-auth-token-code-verifier: "[redacted]"',
      'sb-x-auth-token-code-verifier: "[token]"',
    ],
    ["a payment client secret", "confirm pi_3Nabc123XYZ_secret_Qw3rty987 failed", "confirm [redacted] failed", "confirm [key] failed"],
    [
      "a payment client secret by name",
      '{"clientSecret":"pi_3Nabc123XYZ_secret_Qw3rty987"}',
      '{"clientSecret":"[redacted]"}',
      '{"clientSecret":"[token]"}',
    ],
    [
      "an error code, kept",
      '{"code":"invalid_credentials","message":"Invalid login credentials"} {"code":"23505"}',
      '{"code":"invalid_credentials","message":"Invalid login credentials"} {"code":"23505"}',
      '{"code":"invalid_credentials","message":"Invalid login credentials"} {"code":"23505"}',
    ],
    ["a short path under w, kept", "wrote /tmp/w/clip.mov", "wrote /tmp/w/clip.mov", "wrote /tmp/w/clip.mov"],
  ])("%s", (_name, input, log, report) => {
    expect(redactSecrets(input)).toBe(log);
    expect(scrubText(input, noOne)).toBe(report);
  });
});
