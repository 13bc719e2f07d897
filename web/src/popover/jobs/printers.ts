// The heartbeat's label-printer list: the Brother entry first (a QL printer with a roll whose
// width is known), then one entry per ready DYMO LabelWriter. Read at most every 120 s;
// readers during a read share it. A print job and a change of drives empty it.
import { probeLabelPrinter, readDymoState } from "../../shared/labels/printers";
import type { LabelPrinterEntry } from "./agent";

export const PRINTERS_FRESH_MS = 120_000;

export async function readAgentLabelPrinters(
  probe: typeof probeLabelPrinter = probeLabelPrinter,
  dymo: typeof readDymoState = readDymoState,
): Promise<LabelPrinterEntry[]> {
  const [p, d] = await Promise.all([probe(), dymo()]);
  const out: LabelPrinterEntry[] = [];
  if (p.state === "ok" && !p.noMedia && typeof p.widthMm === "number")
    out.push({ vendor: "brother", model: p.model || "Brother QL", widthMm: p.widthMm, lengthMm: p.lengthMm ?? 0 });
  if (d.state === "ready") for (const pr of d.printers) out.push({ vendor: "dymo", model: pr.name });
  return out;
}

export class PrinterCache {
  private list: LabelPrinterEntry[] | null = null;
  private at = Number.NEGATIVE_INFINITY;
  private reading: Promise<LabelPrinterEntry[]> | null = null;
  constructor(
    private read: () => Promise<LabelPrinterEntry[]> = readAgentLabelPrinters,
    private now: () => number = Date.now,
  ) {}

  /** The list last read; null before the first read. */
  current(): LabelPrinterEntry[] | null {
    return this.list;
  }
  /** Empties the cache: no list is current until the next refresh reads one. */
  clear(): void {
    this.list = null;
    this.at = Number.NEGATIVE_INFINITY;
  }
  refresh(): Promise<LabelPrinterEntry[]> {
    if (this.list !== null && this.now() - this.at < PRINTERS_FRESH_MS) return Promise.resolve(this.list);
    if (!this.reading)
      this.reading = this.read()
        .then((l) => {
          this.list = l;
          this.at = this.now();
          return l;
        })
        .finally(() => (this.reading = null));
    return this.reading;
  }
}
