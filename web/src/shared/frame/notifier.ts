// Turns a result into an in-app toast in the window the user is looking at, or a system
// notification when no window of the app has focus and the result matters.
import { emit, invoke } from "../shell";
import { readSettings } from "../settings/store";
import { AgentEvent, type Tone, type ToastEventPayload } from "./events";
import { readKey, writeKey } from "./storage";

export interface NotificationRequest {
  level: "important" | "routine";
  tone?: Tone;
  title: string;
  body?: string;
  toast?: string;
  report?: string;
}

export const NOTIFY_PERMISSION_KEY = "fc.notifyPermission";
export type RememberedPermission = "granted" | "denied" | "unknown";

export interface NotifierDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  emit: (event: string, payload?: unknown) => Promise<void>;
  notifyEnabled: () => boolean;
  newId: () => string;
}

const defaultDeps: NotifierDeps = {
  invoke: (cmd, args) => invoke(cmd, args),
  emit,
  notifyEnabled: () => readSettings().notify !== false,
  newId: () => crypto.randomUUID(),
};

export function rememberedPermission(): RememberedPermission {
  const v = readKey(NOTIFY_PERMISSION_KEY);
  return v === "granted" || v === "denied" ? v : "unknown";
}

function remember(answer: unknown): void {
  if (answer === "granted" || answer === "denied") writeKey(NOTIFY_PERMISSION_KEY, answer);
}

/**
 * Posts a system notification; false when the desktop has no notification server to show it
 * (no session bus, none answering, or the post failed), so the caller can show it in the popover.
 */
async function postSystemNotification(title: string, body: string, deps: NotifierDeps): Promise<boolean> {
  if (!deps.notifyEnabled()) return true;
  const permission = await deps.invoke<string>("notification_permission").catch(() => "notBundled");
  remember(permission);
  if (permission !== "granted") return false;
  return await deps.invoke("post_notification", { id: deps.newId(), title, body }).then(
    () => true,
    () => false,
  );
}

/** Delivers a notification request; never fails. */
export async function notifyUser(req: NotificationRequest, deps: NotifierDeps = defaultDeps): Promise<void> {
  try {
    let focused: unknown = null;
    try {
      focused = await deps.invoke("focused_window");
    } catch {
      focused = null;
    }
    if (focused === "main" || focused === "library") {
      const payload: ToastEventPayload = { target: focused, message: req.toast ?? req.title, tone: req.tone ?? "neutral" };
      if (req.report !== undefined) payload.report = req.report;
      await deps.emit(AgentEvent.toast, payload);
      return;
    }
    if (req.level === "important" && !(await postSystemNotification(req.title, req.body ?? "", deps))) {
      // No notification server: the popover's notice takes the notification's place.
      const payload: ToastEventPayload = { target: "main", message: req.toast ?? req.title, tone: req.tone ?? "neutral" };
      if (req.report !== undefined) payload.report = req.report;
      await deps.emit(AgentEvent.toast, payload);
    }
  } catch {
    // notification failures are silent: the user simply gets no notification
  }
}

let question: Promise<void> | null = null;

/** The start-up permission question; a call while one runs shares it. */
export function askNotificationPermission(deps: Pick<NotifierDeps, "invoke"> = defaultDeps): Promise<void> {
  if (question) return question;
  question = (async () => {
    try {
      let answer = await deps.invoke<string>("notification_permission");
      if (answer === "notDetermined") {
        await deps.invoke("request_notification_permission");
        answer = await deps.invoke<string>("notification_permission");
      }
      remember(answer);
    } catch {
      // swallowed: the settings page shows what is remembered
    }
  })().finally(() => {
    question = null;
  });
  return question;
}
