import { describe, expect, it } from "vitest";
import { errorText } from "./errorText";

describe("errorText", () => {
  const long = { detail: "x".repeat(400) };
  const longJson = JSON.stringify(long);
  const circular: Record<string, unknown> = {};
  circular.self = circular;
  class NamedError extends Error {
    constructor() {
      super("");
      this.name = "NamedError";
    }
  }

  it.each<[string, unknown, string]>([
    ["undefined", undefined, "Unknown error"],
    ["null", null, "Unknown error"],
    ["a command error string", "Command quit_app  not found", "Command quit_app  not found"],
    ["the empty string", "", ""],
    ["an Error", new Error("disk gone"), "disk gone"],
    ["an Error without message", new NamedError(), "NamedError"],
    ["message only", { message: "duplicate key" }, "duplicate key"],
    ["message and code", { message: "duplicate key", code: "23505" }, "duplicate key [23505]"],
    ["message, code, empty hint", { message: "m", code: "c", hint: "" }, "m [c]"],
    ["message, code and hint", { message: "m", code: "c", hint: "try again" }, "m [c] — try again"],
    ["message and hint, no code", { message: "m", hint: "h" }, "m — h"],
    ["numeric code is ignored", { message: "m", code: 42 }, "m"],
    ["empty message falls to error", { message: "", error: "invalid_grant" }, "invalid_grant"],
    ["error text", { error: "invalid_grant" }, "invalid_grant"],
    ["other object as JSON", { status: 500 }, '{"status":500}'],
    ["empty object", {}, "Unknown error (empty error object)"],
    ["object that cannot be written", circular, "Unknown error (empty error object)"],
    ["long object is cut", long, longJson.slice(0, 300) + "…"],
    ["an array", [1, 2], "[1,2]"],
    ["a number", 42, "42"],
    ["a boolean", false, "false"],
  ])("%s", (_name, value, expected) => {
    expect(errorText(value)).toBe(expected);
  });

  it("keeps a JSON form of exactly 300 characters whole", () => {
    const o = { d: "y".repeat(300 - 8) };
    const j = JSON.stringify(o);
    expect(j.length).toBe(300);
    expect(errorText(o)).toBe(j);
  });
});
