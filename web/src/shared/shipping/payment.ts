// The payment form of the label purchase: mounted for a checkout's client secret, then asked to
// confirm the payment in place. Built for the local stand-in (an http:// project address) it
// frames the stand-in's card form ("/pay/v1/form") and talks to it by messages checked against
// the stand-in's origin; a real build mounts the payment processor's own form, which this build
// does not carry, so mounting fails with a message.
import { hosted } from "../hosted";

export interface PaymentForm {
  /** Resolves once the form is ready to take a card. */
  ready: Promise<void>;
  /** Confirms the payment; resolves on success, rejects with the processor's message. */
  confirm(): Promise<void>;
  unmount(): void;
}

export function projectUrl(): string {
  return (hosted() as unknown as { supabaseUrl: string }).supabaseUrl;
}

export function isStandIn(url: string): boolean {
  return url.startsWith("http://");
}

export function mountPaymentForm(host: HTMLElement, clientSecret: string, base = projectUrl()): PaymentForm {
  if (!isStandIn(base)) {
    const err = Promise.reject(new Error("Failed to load payment form."));
    err.catch(() => {});
    return { ready: err, confirm: () => Promise.reject(new Error("Payment failed.")), unmount() {} };
  }
  const origin = new URL(base).origin;
  const frame = document.createElement("iframe");
  frame.title = "Card payment";
  frame.className = "sh-payframe";
  frame.src = `${origin}/pay/v1/form?client_secret=${encodeURIComponent(clientSecret)}&origin=${encodeURIComponent(location.origin)}`;
  let onReady: () => void = () => {};
  const ready = new Promise<void>((r) => {
    onReady = r;
  });
  let pending: { resolve: () => void; reject: (e: Error) => void } | null = null;
  const listener = (e: MessageEvent) => {
    if (e.origin !== origin || e.source !== frame.contentWindow) return;
    const m = e.data as { source?: string; type?: string; ok?: boolean; error?: string | null };
    if (m?.source !== "fc-pay") return;
    if (m.type === "fc-pay-ready") onReady();
    if (m.type === "fc-pay-result" && pending) {
      const p = pending;
      pending = null;
      if (m.ok) p.resolve();
      else p.reject(new Error(m.error || "Payment failed."));
    }
  };
  window.addEventListener("message", listener);
  host.replaceChildren(frame);
  return {
    ready,
    confirm() {
      if (pending) return Promise.reject(new Error("A payment is already being submitted."));
      return new Promise<void>((resolve, reject) => {
        pending = { resolve, reject };
        frame.contentWindow?.postMessage({ type: "fc-pay-confirm" }, origin);
      });
    },
    unmount() {
      window.removeEventListener("message", listener);
      frame.remove();
    },
  };
}
