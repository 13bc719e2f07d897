// A headline that holds names (a drive's label, a folder), each shown isolated from the words
// around it: a label holding bidirectional controls ("BK8 \u202egpj.exe\u202c") cannot reorder
// the rest of the sentence.
import { Fragment } from "react";
import type { HeadlinePart } from "../../shared/backupcompare/summary";

export function Isolated({ parts }: { parts: readonly HeadlinePart[] }) {
  return <>{parts.map((p, i) => (p.name ? <bdi key={i}>{p.text}</bdi> : <Fragment key={i}>{p.text}</Fragment>))}</>;
}
