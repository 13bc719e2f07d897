// Runs the entrance simulation off the page and posts every step back.
import { type SimInput, simulateEntrance } from "./sim";

self.onmessage = (e: MessageEvent<{ id: number; input: SimInput }>) => {
  const { id, input } = e.data;
  simulateEntrance(input, (step, xy) => (self as unknown as Worker).postMessage({ id, step, xy }, [xy.buffer]));
};
