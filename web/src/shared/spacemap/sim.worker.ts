// Runs the entrance simulation off the page and posts every step back; with a port (to the
// worker that draws the entrance), each step goes there first.
import { type SimInput, simulateEntrance } from "./sim";

self.onmessage = (e: MessageEvent<{ id: number; input: SimInput; port?: MessagePort }>) => {
  const { id, input, port } = e.data;
  simulateEntrance(input, (step, xy) => {
    port?.postMessage({ step, xy });
    (self as unknown as Worker).postMessage({ id, step, xy }, [xy.buffer]);
  });
};
