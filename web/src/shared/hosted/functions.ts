// Server functions: a POST of a JSON body to the project address + "/functions/v1/" + name, with
// the session's access token. The answer is JSON; an error answer's JSON body travels with it.
import { FunctionsHttpError } from "@supabase/supabase-js";
import { hosted } from "./client";
import { HostedError, toHostedError } from "./errors";

export async function invokeFunction<T = unknown>(name: string, body: unknown): Promise<T> {
  const { data, error } = await hosted().functions.invoke(name, { body: body as Record<string, unknown> });
  if (!error) return data as T;
  if (error instanceof FunctionsHttpError) {
    const res = error.context as Response;
    let payload: unknown = null;
    try {
      payload = await res.json();
    } catch {
      payload = null;
    }
    const text =
      payload && typeof payload === "object" && typeof (payload as { error?: unknown }).error === "string"
        ? (payload as { error: string }).error
        : error.message;
    const code = payload && typeof payload === "object" ? (payload as { error_code?: unknown; code?: unknown }) : {};
    throw new HostedError(text, {
      status: res.status,
      body: payload,
      code: typeof code.error_code === "string" ? code.error_code : typeof code.code === "string" ? code.code : null,
    });
  }
  throw toHostedError(error);
}
