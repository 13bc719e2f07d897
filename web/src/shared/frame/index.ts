// The frame both pages share: events, toasts and the notifier, keep-awake, log forwarding,
// the shared data cache, the accent colour and the sign-in state.
export * from "./events";
export { realClock, type Clock } from "./clock";
export { ToastHost, useToast } from "./ToastHost";
export { queueToastForWindow, type Toast, type ToastInput } from "./toasts";
export { notifyUser, askNotificationPermission, rememberedPermission, type NotificationRequest } from "./notifier";
export { withKeepAwake } from "./keepAwake";
export { forwardPageLog } from "./logForward";
export { cachePut, cacheEntries, persistCache, setCacheOwner, onCacheOwnerChange, registerCacheClear } from "./cache";
export { applyAccentColour } from "./accent";
export { useSignInState, type SignInState } from "./session";
