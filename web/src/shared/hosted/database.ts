// Remote procedures and a guard for table answers. Tables are read and written with the
// client's own query builder (`hosted().from(...)`) and `unwrap` on its answer.
import { hosted } from "./client";
import { HostedError, toHostedError } from "./errors";

/** Calls a remote procedure with named parameters (each beginning "p_"); raises an error answer. */
export async function rpc<T = unknown>(name: string, params: Record<string, unknown> = {}): Promise<T> {
  for (const k of Object.keys(params)) {
    if (!k.startsWith("p_")) throw new HostedError(`Parameter ${k} of ${name} does not begin with "p_".`);
  }
  const { data, error } = await hosted().rpc(name, params);
  if (error) throw toHostedError(error);
  return data as T;
}

/** The `error` field of a procedure that answers refusals as data, else null. */
export function refusalOf(answer: unknown): string | null {
  if (answer && typeof answer === "object" && !Array.isArray(answer)) {
    const e = (answer as { error?: unknown }).error;
    if (typeof e === "string" && e !== "") return e;
  }
  return null;
}
