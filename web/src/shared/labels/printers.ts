// The label printers as the agent sees them: the Brother QL probe and the DYMO Connect state,
// each call answering a result object rather than failing.
import { errorText, invoke } from "../shell";

export interface LabelPrinterProbe {
  state: string;
  message?: string | null;
  model?: string | null;
  widthMm?: number | null;
  lengthMm?: number | null;
  mediaType?: string | null;
  noMedia: boolean;
}

export interface DymoPrinter {
  name: string;
  modelName?: string | null;
  isConnected: boolean;
}

export type DymoStateKind = "no-service" | "no-printers" | "printer-off" | "ready";
export interface DymoState {
  state: DymoStateKind;
  printers: DymoPrinter[];
  error: string | null;
}

type Call = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export async function probeLabelPrinter(call: Call = invoke): Promise<LabelPrinterProbe> {
  try {
    return await call<LabelPrinterProbe>("probe_label_printer");
  } catch (e) {
    return { state: "error", message: errorText(e), noMedia: false };
  }
}

/** The DYMO service's state: only the connected printers are kept when one is ready. */
export async function readDymoState(call: Call = invoke): Promise<DymoState> {
  let facts: { serviceUp: boolean; printers: DymoPrinter[]; error?: string | null };
  try {
    facts = await call("dymo_status");
  } catch (e) {
    facts = { serviceUp: false, printers: [], error: errorText(e) };
  }
  const error = facts.error ?? null;
  const printers = Array.isArray(facts.printers) ? facts.printers : [];
  if (!facts.serviceUp) return { state: "no-service", printers: [], error };
  if (printers.length === 0) return { state: "no-printers", printers: [], error };
  const connected = printers.filter((p) => p.isConnected);
  if (connected.length === 0) return { state: "printer-off", printers, error };
  return { state: "ready", printers: connected, error };
}
