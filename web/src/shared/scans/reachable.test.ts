import { afterEach, describe, expect, it, vi } from "vitest";
import { onServiceBack } from "./reachable";

describe("service reachability", () => {
  const real = globalThis.fetch;
  afterEach(() => {
    globalThis.fetch = real;
  });

  it("calls back on the first answer after a request failed to reach the service, and only then", async () => {
    let up = true;
    const base = vi.fn(async () => {
      if (!up) throw new TypeError("Failed to fetch");
      return new Response("{}");
    });
    globalThis.fetch = base as unknown as typeof fetch;
    const back = vi.fn();
    const stop = onServiceBack(back, "http://svc");
    await fetch("http://svc/rest/v1/a");
    expect(back).not.toHaveBeenCalled();
    up = false;
    await expect(fetch("http://svc/rest/v1/a")).rejects.toThrow();
    await expect(fetch("http://other/x")).rejects.toThrow();
    up = true;
    await fetch("http://other/x");
    expect(back).not.toHaveBeenCalled();
    await fetch("http://svc/rest/v1/b");
    await fetch("http://svc/rest/v1/c");
    expect(back).toHaveBeenCalledTimes(1);
    stop();
  });
});
