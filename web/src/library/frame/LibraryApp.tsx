// The library page: its frame around the routed views.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { invoke, listen } from "../../shared/shell";
import { DETECTED_DRIVES_KEY, DRIVE_RECORDS_KEY, fetchDriveRecords } from "../../shared/drives/records";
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
  const loading = useDriveRecordsWait(client, signIn.kind === "signedIn" ? signIn.userId : null);

  useBus<unknown>(NativeEvent.libraryNavigate, (payload) => {
    window.location.hash = hashOfNavigation(payload);
  });
  useBus<ScanTreeChangedPayload>(AgentEvent.scanTreeChanged, (p) => {
    if (p && typeof p.scanId === "string") dropScanQueries(client, p.scanId);
  });

  return (
    <QueryClientProvider client={client}>
      <ToastHost label="library" bottomOffset={44}>
        <LibShell route={route} signIn={signIn} loading={loading}>
          {look.label && <div className="look-label">{look.label}</div>}
          {look.panel && <LookPanel {...look} />}
        </LibShell>
      </ToastHost>
    </QueryClientProvider>
  );
}

/**
 * Signed in: unless the drive records are already cached, fetches the connected drives (not
 * waited for) and the drive records, and answers true until that fetch has finished, whether it
 * succeeded or failed.
 */
function useDriveRecordsWait(client: QueryClient, userId: string | null): boolean {
  const [waited, setWaited] = useState<string | null>(null);
  useEffect(() => {
    if (!userId) return;
    if (client.getQueryData([...DRIVE_RECORDS_KEY]) !== undefined) {
      setWaited(userId);
      return;
    }
    let live = true;
    void client.prefetchQuery({ queryKey: [...DETECTED_DRIVES_KEY], queryFn: () => invoke("detect_drives") });
    client
      .fetchQuery({ queryKey: [...DRIVE_RECORDS_KEY], queryFn: fetchDriveRecords })
      .catch(() => null)
      .finally(() => live && setWaited(userId));
    return () => {
      live = false;
    };
  }, [client, userId]);
  return userId !== null && waited !== userId;
}
