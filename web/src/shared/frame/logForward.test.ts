import { describe, expect, it } from "vitest";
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
    expect(lineText(["scan", e, { n: 1 }, 7, cyclic])).toBe("scan boom\nError: boom\n    at f (x.js:1) {\"n\":1} 7 [object Object]");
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
    ["a window secret in a page address", "GET http://localhost:9/w/abcdef0123456789/library.html 404", "GET http://localhost:9/w/[redacted]/library.html 404"],
    ["ordinary text", "snapshot of A001 failed: Permission denied.", "snapshot of A001 failed: Permission denied."],
  ])("redacts %s before the line leaves the page", (_name, input, expected) => {
    expect(redactSecrets(input)).toBe(expected);
    const { fwd, lines } = collect();
    fwd.forward("warn", input);
    expect(lines[0][1]).toBe("[library] " + expected);
  });
});
