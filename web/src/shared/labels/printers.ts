// The label printers as the agent sees them: the Brother QL probe and the DYMO Connect state,
// each call answering a result object rather than failing (kept in the print flow).
export { probeLabelPrinter, readDymoState, type DymoState, type LabelPrinterProbe, type PrinterInfo as DymoPrinter } from "./printflow";
