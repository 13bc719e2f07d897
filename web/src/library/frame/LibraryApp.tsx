// The library page: its frame around the routed views.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { useEffect, useMemo } from "react";
import { listen } from "../../shared/shell";
import { AgentEvent, NativeEvent, type ScanTreeChangedPayload } from "../../shared/frame/events";
import { useSignInState } from "../../shared/frame/session";
import { ToastHost } from "../../shared/frame/ToastHost";
import { onCacheOwnerChange } from "../../shared/frame/cache";
import { LibShell } from "./LibShell";
import { LookPanel, useLook } from "./LookPanel";
import { connectQueryCache, dropScanQueries } from "./queryCache";
import { hashOfNavigation } from "./router";
import { useRoute } from "./useRoute";
import "./shell.css";

function useBus<T>(event: string, handler: (payload: T) => void): void {
  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let gone = false;
    listen<T>(event, (e) => handler(e.payload))
      .then((un) => (gone ? void un() : (stop = un)))
      .catch(() => {});
    return () => {
      gone = true;
      void stop?.();
    };
    // the handler is fixed for the page's life
  }, [event]);
}

export function LibraryApp() {
  const client = useMemo(() => new QueryClient(), []);
  useEffect(() => connectQueryCache(client), [client]);
  useEffect(() => onCacheOwnerChange(), []);
  const route = useRoute();
  const signIn = useSignInState("library");
  const look = useLook();

  useBus<unknown>(NativeEvent.libraryNavigate, (payload) => {
    window.location.hash = hashOfNavigation(payload);
  });
  useBus<ScanTreeChangedPayload>(AgentEvent.scanTreeChanged, (p) => {
    if (p && typeof p.scanId === "string") dropScanQueries(client, p.scanId);
  });

  return (
    <QueryClientProvider client={client}>
      <ToastHost label="library" bottomOffset={44}>
        <LibShell route={route} signIn={signIn}>
          {look.label && <div className="look-label">{look.label}</div>}
          {look.panel && <LookPanel {...look} />}
        </LibShell>
      </ToastHost>
    </QueryClientProvider>
  );
}
