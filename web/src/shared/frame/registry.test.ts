import { describe, expect, it } from "vitest";
import { Registry } from "./registry";

describe("Registry", () => {
  it("keeps first-registration order; a key again replaces its entry in place", () => {
    const r = new Registry<string, number>();
    r.put("a", 1);
    r.put("b", 2);
    r.put("c", 3);
    r.put("a", 10);
    expect(r.entries()).toEqual([
      { id: "a", value: 10 },
      { id: "b", value: 2 },
      { id: "c", value: 3 },
    ]);
    expect(r.get("a")).toBe(10);
    r.remove("b");
    r.put("b", 20);
    expect(r.list()).toEqual([10, 3, 20]);
  });

  it("a registration's removal leaves a later replacement under the same key alone", () => {
    const r = new Registry<string, string>();
    const first = r.put("k", "old");
    const second = r.put("k", "new");
    first();
    expect(r.get("k")).toBe("new");
    second();
    second();
    expect(r.entries()).toEqual([]);
  });

  it("add keeps equal values apart and removes only its own; list is a copy", () => {
    const r = new Registry<symbol, string>();
    const off = r.add("x");
    r.add("x");
    const seen = r.list();
    off();
    expect(seen).toEqual(["x", "x"]);
    expect(r.list()).toEqual(["x"]);
  });

  it("a value that is its own key is kept once however often it registers", () => {
    const r = new Registry<() => void, () => void>();
    const f = () => {};
    r.put(f, f);
    r.put(f, f);
    expect(r.list()).toEqual([f]);
  });
});
