// The popover page: the sign-in views, the two-factor step, the terms gate or the signed-in
// frame, with the status item, the accent colour and the notification question.
import { useEffect, useRef, useState } from "react";
import { invoke, listen } from "../../shared/shell";
import { applyAccentColour } from "../../shared/frame/accent";
import { NativeEvent } from "../../shared/frame/events";
import { askNotificationPermission } from "../../shared/frame/notifier";
import { useSignInState } from "../../shared/frame/session";
import { onCacheOwnerChange } from "../../shared/frame/cache";
import { SignInFlow } from "../../shared/account/SignInFlow";
import { TermsGate } from "../../shared/account/TermsGate";
import { TwoFactorView } from "../../shared/account/TwoFactorView";
import { hasTosConsent } from "../../shared/account/tos";
import "../../shared/account/account.css";
import { AccountShell, PopoverFrame } from "./PopoverFrame";
import type { TrayController } from "./trayController";
import "./popover.css";

const trayPreview = (): Promise<string | null> =>
  invoke<string | null>("tray_preview").then(
    (v) => (typeof v === "string" ? v : null),
    () => null,
  );

export function PopoverApp({ tray }: { tray: TrayController }) {
  const signIn = useSignInState("popover");
  const shownSignedOut = useRef(false);
  const signedOutLike = signIn.kind === "signedOut" || signIn.kind === "needsFactor";
  const consent = useConsent(signIn.kind === "signedIn" ? signIn.userId : null);

  useEffect(() => onCacheOwnerChange(), []);

  // At mount (signed in or not): the notification question and the accent colour, again on focus.
  useEffect(() => {
    void askNotificationPermission();
    void applyAccentColour();
    const onFocus = () => void applyAccentColour();
    const onBlur = () => document.documentElement.classList.add("nohover");
    const onMove = () => document.documentElement.classList.remove("nohover");
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    window.addEventListener("pointermove", onMove);
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
      window.removeEventListener("pointermove", onMove);
    };
  }, []);

  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    listen<unknown>(NativeEvent.trayNavigate, (e) => {
      if (e.payload === "settings") invoke("open_library", { route: "/settings" }).catch(() => {});
    }).then(
      (un) => (stop = un),
      () => {},
    );
    return () => void stop?.();
  }, []);

  useEffect(() => {
    if (signIn.kind === "signedIn") {
      tray.setSignedIn(true);
      void trayPreview().then((p) => tray.setPreview(p));
    } else if (signedOutLike) {
      tray.setSignedIn(false);
      invoke("set_tray_dot", { style: null }).catch(() => {});
      invoke("set_tray_icon", { key: "signedout" }).catch(() => {});
      if (!shownSignedOut.current) {
        shownSignedOut.current = true;
        invoke("show_popover").catch(() => {});
      }
    }
  }, [signIn.kind, signedOutLike, tray]);

  if (signIn.kind === "unknown") return <Loading />;
  if (signIn.kind === "signedOut")
    return (
      <AccountShell>
        <SignInFlow />
      </AccountShell>
    );
  if (signIn.kind === "needsFactor")
    return (
      <AccountShell testId="popover-two-factor">
        <TwoFactorView email={signIn.email} />
      </AccountShell>
    );
  if (consent.answer === false)
    return (
      <AccountShell testId="popover-terms">
        <TermsGate userId={signIn.userId} onAgreed={consent.agreed} />
      </AccountShell>
    );
  return <PopoverFrame />;
}

/** The signed-in user's consent answer: null while pending (the main view shows meanwhile). */
function useConsent(userId: string | null): { answer: boolean | null; agreed: () => void } {
  const [state, setState] = useState<{ userId: string; ok: boolean } | null>(null);
  useEffect(() => {
    if (!userId) return;
    let live = true;
    void hasTosConsent(userId).then((ok) => live && setState({ userId, ok }));
    return () => {
      live = false;
    };
  }, [userId]);
  const answer = userId && state && state.userId === userId ? state.ok : null;
  return { answer, agreed: () => userId && setState({ userId, ok: true }) };
}

function Loading() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => setShown(true), 300);
    return () => clearTimeout(t);
  }, []);
  return shown ? (
    <div className="pop-loading" role="status">
      Loading…
    </div>
  ) : null;
}
