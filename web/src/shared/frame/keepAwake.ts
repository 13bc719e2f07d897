// Keeps the Mac awake around a piece of long work. Holds nest through the native reference
// count; the release runs whether the work succeeds or fails.
import { invoke } from "../shell";

export async function withKeepAwake<T>(work: () => Promise<T>, call: (cmd: string) => Promise<unknown> = (c) => invoke(c)): Promise<T> {
  await call("power_assert_begin").catch(() => {});
  try {
    return await work();
  } finally {
    await call("power_assert_end").catch(() => {});
  }
}
