// Noticing that the hosted service answers again. The page's requests go through `fetch`; one
// that fails to reach the service (the promise rejects) marks it unreachable, and the next one
// that gets any answer calls the watchers. The offline queue's drain runs then, rather than
// waiting for the system's "online" event (which a stopped service never sends) or its timer.
type Fetch = typeof globalThis.fetch;

const watchers = new Set<() => void>();
let unreachable = false;
let wrapped: Fetch | null = null;

function urlOf(input: Parameters<Fetch>[0]): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return (input as Request).url ?? "";
}

function install(serviceUrl: string | null): void {
  if (wrapped || typeof globalThis.fetch !== "function") return;
  const original = globalThis.fetch.bind(globalThis);
  wrapped = (async (input: Parameters<Fetch>[0], init?: Parameters<Fetch>[1]) => {
    const ours = serviceUrl === null || urlOf(input).startsWith(serviceUrl);
    try {
      const res = await original(input, init);
      if (ours && unreachable) {
        unreachable = false;
        for (const w of [...watchers]) w();
      }
      return res;
    } catch (e) {
      // An aborted request says nothing about the service.
      if (ours && !(e instanceof DOMException && e.name === "AbortError")) unreachable = true;
      throw e;
    }
  }) as Fetch;
  globalThis.fetch = wrapped;
}

/**
 * Calls `cb` each time a request to the service at `serviceUrl` (any address when null) gets an
 * answer after one failed to reach it. Answers the stop.
 */
export function onServiceBack(cb: () => void, serviceUrl: string | null = null): () => void {
  install(serviceUrl);
  watchers.add(cb);
  return () => watchers.delete(cb);
}

/** Whether the last request to the service failed to reach it. */
export function serviceUnreachable(): boolean {
  return unreachable;
}
