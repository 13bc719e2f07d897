// The sign-in state as both pages see it. The hosted client is made once per page; without a
// configured hosted service the page counts as signed out. On the first session read and on
// every change the account is recorded as the cache owner; whether a second factor is due
// follows the two-factor rule (an aal1 session whose user lists a verified authenticator, or
// the server's factor listing says so).
import type { Session } from "@supabase/supabase-js";
import { useEffect, useRef, useState } from "react";
import { currentSession, hosted, initHosted, onSessionChange, type PageKind } from "../hosted";
import { clearFactorCache, needsSecondFactor, serverHasFactor, sessionAal, setMfaClient } from "../account/mfa";
import { adoptDismissedHints } from "../settings/store";
import { setCacheOwner } from "./cache";

export type SignInState =
  | { kind: "unknown" }
  | { kind: "signedOut" }
  | { kind: "needsFactor"; userId: string; email: string | null; session: Session }
  | { kind: "signedIn"; userId: string; email: string | null; session: Session };

async function fetchDismissedHints(userId: string): Promise<string[]> {
  const { data, error } = await hosted().from("profiles").select("dismissed_hints").eq("id", userId).maybeSingle();
  if (error) throw error;
  const hints = (data as { dismissed_hints?: unknown } | null)?.dismissed_hints;
  return Array.isArray(hints) ? hints.filter((h): h is string => typeof h === "string") : [];
}

/** Follows the page's sign-in. */
export function useSignInState(page: PageKind): SignInState {
  const [ready, setReady] = useState(false);
  const [session, setSession] = useState<Session | null>(null);
  const [serverAnswer, setServerAnswer] = useState<{ key: string; has: boolean | null } | null>(null);
  const lastUser = useRef<string | null>(null);

  useEffect(() => {
    let off = () => {};
    let live = true;
    const settle = (s: Session | null) => {
      if (!live) return;
      const uid = s?.user.id ?? null;
      setCacheOwner(uid);
      setSession(s);
      setReady(true);
      if (uid && page === "popover" && uid !== lastUser.current) void adoptDismissedHints(uid, () => fetchDismissedHints(uid));
      lastUser.current = uid;
    };
    try {
      setMfaClient(initHosted({ page }));
      off = onSessionChange((_event, s) => settle(s));
      currentSession().then(settle, () => settle(null));
    } catch {
      settle(null);
    }
    return () => {
      live = false;
      off();
    };
  }, [page]);

  const uid = session?.user.id ?? null;
  const token = session?.access_token ?? null;
  const key = `${uid}|${token}`;
  useEffect(() => {
    let live = true;
    if (!uid) {
      clearFactorCache();
      setServerAnswer(null);
    } else if (session && sessionAal(session) === "aal2") {
      setServerAnswer({ key, has: false });
    } else {
      void serverHasFactor(uid).then((has) => live && setServerAnswer({ key, has }));
    }
    return () => {
      live = false;
    };
    // the answer belongs to one user and token
  }, [key]);

  if (!ready) return { kind: "unknown" };
  if (!session || !uid) return { kind: "signedOut" };
  const answer = serverAnswer && serverAnswer.key === key ? serverAnswer.has : null;
  const email = session.user.email ?? null;
  if (needsSecondFactor(session, answer)) return { kind: "needsFactor", userId: uid, email, session };
  return { kind: "signedIn", userId: uid, email, session };
}
