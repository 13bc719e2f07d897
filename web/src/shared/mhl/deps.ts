// What the MHL flows need of the shell and the frame, in one place so that tests (and the
// frame, once it offers its own keep-awake wrapper) can put their own in.
import { emit, invoke, listen } from "../shell";

export interface MhlDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  listen: <T>(event: string, handler: (e: { payload: T }) => void) => Promise<() => Promise<void> | void>;
  emit: (event: string, payload: unknown) => Promise<void> | void;
  // Runs work while the machine is kept awake; the hold ends whether the work succeeds or not.
  withKeepAwake: <T>(work: () => Promise<T>) => Promise<T>;
}

async function keepAwake<T>(work: () => Promise<T>): Promise<T> {
  await deps.invoke("power_assert_begin").catch(() => undefined);
  try {
    return await work();
  } finally {
    await deps.invoke("power_assert_end").catch(() => undefined);
  }
}

const defaults: MhlDeps = {
  invoke: (cmd, args) => invoke(cmd, args ?? {}),
  listen: (event, handler) => listen(event, handler),
  emit: (event, payload) => emit(event, payload),
  withKeepAwake: keepAwake,
};

export const deps: MhlDeps = { ...defaults };

// Replaces some of the dependencies; the answer puts the previous ones back.
export function setMhlDeps(partial: Partial<MhlDeps>): () => void {
  const before = { ...deps };
  Object.assign(deps, partial);
  return () => Object.assign(deps, before);
}
