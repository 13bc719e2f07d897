// The sign-in state as the frames see it. The hosted client is made once per page; without a
// configured hosted service the page counts as signed out.
import { useEffect, useState } from "react";
import { currentSession, hosted, initHosted, onSessionChange, type PageKind } from "../hosted";
import { setCacheOwner } from "./cache";

export type SignInState = { kind: "unknown" } | { kind: "signedOut" } | { kind: "needsFactor" } | { kind: "signedIn"; userId: string; email: string | null };

async function stateOf(session: Awaited<ReturnType<typeof currentSession>>): Promise<SignInState> {
  if (!session) return { kind: "signedOut" };
  try {
    const { data } = await hosted().auth.mfa.getAuthenticatorAssuranceLevel();
    if (data && data.nextLevel === "aal2" && data.currentLevel !== "aal2") return { kind: "needsFactor" };
  } catch {
    // no factor information: take the session as it is
  }
  return { kind: "signedIn", userId: session.user.id, email: session.user.email ?? null };
}

/** Follows the page's sign-in; records the account as the cache owner on every change. */
export function useSignInState(page: PageKind): SignInState {
  const [state, setState] = useState<SignInState>({ kind: "unknown" });
  useEffect(() => {
    let off = () => {};
    let live = true;
    const settle = async (session: Awaited<ReturnType<typeof currentSession>>) => {
      const s = await stateOf(session);
      if (!live) return;
      setState(s);
      if (s.kind === "signedIn") void setCacheOwner(s.userId);
      else if (s.kind === "signedOut") void setCacheOwner(null);
    };
    try {
      initHosted({ page });
      off = onSessionChange((_event, session) => void settle(session));
      currentSession().then(settle, () => live && setState({ kind: "signedOut" }));
    } catch {
      setState({ kind: "signedOut" });
    }
    return () => {
      live = false;
      off();
    };
  }, [page]);
  return state;
}
