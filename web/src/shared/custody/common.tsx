// What the custody views share: the signed-in user, reloading on custody, record and context
// changes, the change broadcast after a write, and an in-page confirmation.
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useState, type ReactNode, type RefObject } from "react";
import { currentSession } from "../hosted";
import { emit, listen } from "../shell";
import { AgentEvent } from "../frame/events";
import { Button, Dialog } from "../ui";

export interface Me {
  userId: string;
  email: string | null;
}

export function useMe(): Me | null {
  const q = useQuery({
    queryKey: ["custodyMe"],
    queryFn: async () => {
      const s = await currentSession();
      return s ? { userId: s.user.id, email: s.user.email ?? null } : null;
    },
    staleTime: 60_000,
  });
  return q.data ?? null;
}

/** Invalidates the given query prefixes on each of the events while mounted. */
export function useReloadOn(events: readonly string[], prefixes: readonly (readonly unknown[])[]): void {
  const client = useQueryClient();
  useEffect(() => {
    const offs = events.map((ev) =>
      listen(ev, () => {
        for (const p of prefixes) void client.invalidateQueries({ queryKey: [...p] });
      }),
    );
    return () => {
      for (const o of offs)
        o.then(
          (off) => off(),
          () => {},
        );
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the lists are keyed by their text, as callers pass new arrays each render
  }, [client, events.join("|"), JSON.stringify(prefixes)]);
}

/** After a custody change: the cached records, scan summaries, custody, chains and connections go stale; both windows hear of it. */
export async function custodyChanged(client: QueryClient): Promise<void> {
  for (const k of ["driveRecords", "scanSummaries", "driveCustody", "custodyChain", "connections", "loan", "latestScan"]) {
    void client.invalidateQueries({ queryKey: [k] });
  }
  await emit(AgentEvent.custodyChanged, {}).catch(() => {});
}

export const CUSTODY_EVENTS = [AgentEvent.custodyChanged, AgentEvent.recordsChanged] as const;

export function ConfirmDialog({
  title,
  text,
  okLabel = "OK",
  onAnswer,
}: {
  title: string;
  text: ReactNode;
  okLabel?: string;
  onAnswer: (ok: boolean) => void;
}) {
  return (
    <Dialog
      open
      onOpenChange={(o) => {
        if (!o) onAnswer(false);
      }}
      title={title}
      width={420}
      noClose
      className="cu-confirm"
      footer={
        <>
          <Button onClick={() => onAnswer(false)}>Cancel</Button>
          <Button variant="primary" onClick={() => onAnswer(true)}>
            {okLabel}
          </Button>
        </>
      }
    >
      <p>{text}</p>
    </Dialog>
  );
}

/** A confirmation that resolves with the user's answer. */
export function useConfirm(): [ReactNode, (title: string, text: string, okLabel?: string) => Promise<boolean>] {
  const [ask, setAsk] = useState<{ title: string; text: string; okLabel?: string; resolve: (ok: boolean) => void } | null>(null);
  const node = ask ? (
    <ConfirmDialog
      title={ask.title}
      text={ask.text}
      okLabel={ask.okLabel}
      onAnswer={(ok) => {
        ask.resolve(ok);
        setAsk(null);
      }}
    />
  ) : null;
  const open = (title: string, text: string, okLabel?: string) =>
    new Promise<boolean>((resolve) => setAsk({ title, text, okLabel, resolve }));
  return [node, open];
}

export const initialsOf = (name: string | null | undefined): string => {
  const words = (name ?? "").trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "?";
  return (words.length > 1 ? words[0][0] + words[1][0] : words[0].slice(0, 2)).toUpperCase();
};

/** While `open`, a mouse press outside `box` or Escape calls `close`. */
export function useDismiss(open: boolean, box: RefObject<HTMLElement | null>, close: () => void): void {
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- close is a new function each render; the listeners are made while open
  }, [open]);
}
