// The web app and support settings of the build: the web app's base address (its pages open in
// the browser), its host name as shown in texts, and the support e-mail address.
import { invoke } from "../shell";

function env(): Record<string, string | undefined> {
  return (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};
}

export function webAppUrl(): string {
  return (env().VITE_FC_WEB_APP_URL ?? "https://fennelcrag.com").replace(/\/+$/, "");
}

/** The web app's host name, without a scheme. */
export function webAppHost(): string {
  try {
    return new URL(webAppUrl()).host;
  } catch {
    return webAppUrl().replace(/^[a-z]+:\/\//i, "");
  }
}

export function supportEmail(): string {
  return env().VITE_FC_SUPPORT_EMAIL ?? "support@fennelcrag.com";
}

/** Opens an address in the default browser; failures are ignored. */
export function openInBrowser(url: string): Promise<void> {
  return invoke("plugin:opener|open_url", { url }).then(
    () => {},
    () => {},
  );
}

/** Opens a page of the web app ("/terms-of-service") in the default browser. */
export function openWebAppPage(path: string): Promise<void> {
  return openInBrowser(webAppUrl() + (path.startsWith("/") ? path : "/" + path));
}

/** The base address of drive share links printed in label QR codes, in upper case. */
export function shareLinkBase(): string {
  return (env().VITE_FC_SHARE_LINK_BASE ?? "HTTPS://FENNELCRAG.COM/D").replace(/\/+$/, "").toUpperCase();
}
