// The popover page: signed-in frame or signed-out screen, with the status item, the accent
// colour and the notification question.
import { useEffect, useMemo, useRef } from "react";
import { invoke, listen } from "../../shared/shell";
import { applyAccentColour } from "../../shared/frame/accent";
import { NativeEvent } from "../../shared/frame/events";
import { askNotificationPermission } from "../../shared/frame/notifier";
import { useSignInState } from "../../shared/frame/session";
import { onCacheOwnerChange } from "../../shared/frame/cache";
import { PopoverFrame, SignedOutFrame } from "./PopoverFrame";
import type { TrayController } from "./trayController";
import "./popover.css";

const trayPreview = (): Promise<string | null> =>
  invoke<string | null>("tray_preview").then((v) => (typeof v === "string" ? v : null), () => null);

export function PopoverApp({ tray }: { tray: TrayController }) {
  const signIn = useSignInState("popover");
  const shownSignedOut = useRef(false);
  const signedOutLike = signIn.kind === "signedOut" || signIn.kind === "needsFactor";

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
    }).then((un) => (stop = un), () => {});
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

  const body = useMemo(() => {
    if (signIn.kind === "signedIn") return <PopoverFrame />;
    if (signedOutLike) return <SignedOutFrame signIn={signIn} />;
    return null;
  }, [signIn, signedOutLike]);
  return body;
}
