// The toast host of one window: a column of toasts at the bottom right, fed by the page's views
// (showToast) and by "agent://toast" events for this window. Texts are rendered as text only.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { listen } from "../shell";
import { reportErrorText } from "../reports/handover";
import { AgentEvent, type ToastEventPayload, type WindowLabel } from "./events";
import { onStorageKey } from "./storage";
import { PENDING_TOAST_KEY, ToastStack, toastReceiver, type Toast, type ToastInput } from "./toasts";
import { CircleAlert, CircleCheck, Info, type LucideIcon } from "lucide-react";
import "./toasts.css";

const TONE_ICON: Partial<Record<Toast["tone"], LucideIcon>> = { info: Info, success: CircleCheck, warning: CircleAlert };

export interface ToastApi {
  showToast: (input: ToastInput) => void;
}

const ToastContext = createContext<ToastApi>({ showToast: () => {} });

export function useToast(): ToastApi {
  return useContext(ToastContext);
}

export function ToastHost({ label, bottomOffset, children }: { label: WindowLabel; bottomOffset: number; children?: ReactNode }) {
  const stack = useMemo(() => new ToastStack(), []);
  const [toasts, setToasts] = useState<readonly Toast[]>([]);
  const api = useMemo<ToastApi>(() => ({ showToast: (i) => void stack.show(i) }), [stack]);

  useEffect(() => {
    const off = stack.subscribe(setToasts);
    const { receive, sweep } = toastReceiver(label, ({ message, tone, report }) => {
      stack.show(
        report === undefined ? { message, tone } : { message, tone, action: { label: "Report", onClick: () => reportErrorText(report) } },
      );
    });
    const offSweep = onStorageKey(PENDING_TOAST_KEY, sweep);
    let stop: (() => Promise<void>) | null = null;
    let gone = false;
    listen<ToastEventPayload>(AgentEvent.toast, (e) => receive(e.payload))
      .then((un) => (gone ? void un() : (stop = un)))
      .catch(() => {});
    return () => {
      gone = true;
      off();
      offSweep();
      void stop?.();
    };
  }, [label, stack]);

  useEffect(() => () => stack.dispose(), [stack]);

  return (
    <ToastContext.Provider value={api}>
      {children}
      <div
        className="fc-toasts"
        role="status"
        aria-live="polite"
        style={{ bottom: `calc(${bottomOffset}px + env(safe-area-inset-bottom, 0px))` }}
        data-testid="toasts"
      >
        {toasts.map((t) => {
          const ToneIcon = TONE_ICON[t.tone];
          return (
            <div key={t.id} className={"fc-toast" + (t.leaving ? " leaving" : "")} data-tone={t.tone} onClick={() => stack.dismiss(t.id)}>
              {t.icon ? (
                <span className="fc-toast-icon" aria-hidden="true">
                  {t.icon}
                </span>
              ) : (
                ToneIcon && <ToneIcon className="fc-toast-icon" size={16} aria-hidden="true" />
              )}
              <span className="fc-toast-text">{t.message}</span>
              {t.action && (
                <button
                  type="button"
                  className="fc-toast-action"
                  onClick={(e) => {
                    e.stopPropagation();
                    stack.runAction(t.id);
                  }}
                >
                  {t.action.label}
                </button>
              )}
            </div>
          );
        })}
      </div>
    </ToastContext.Provider>
  );
}
