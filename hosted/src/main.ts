// Starts the stand-in and prints where it listens and the keys the pages use.
import { writeFileSync, renameSync } from 'node:fs';
import { settingsFromEnv } from './settings.ts';
import { startHosted, keysFor } from './server.ts';

const t0 = Date.now();
if (process.argv.includes('--env')) {
  // The two settings of the pages, for a build that should reach this stand-in.
  const s = settingsFromEnv();
  console.log(`VITE_FC_HOSTED_URL=http://${s.host}:${s.port}`);
  console.log(`VITE_FC_HOSTED_KEY=${keysFor(s.jwtSecret).anonKey}`);
  process.exit(0);
}
try {
  const s = settingsFromEnv();
  const h = await startHosted(s);
  const info = { url: h.url, anonKey: h.anonKey };
  console.log(`hosted: listening on ${h.url} (${Date.now() - t0} ms)`);
  console.log(`hosted: public client key ${h.anonKey}`);
  // The service key stays out of the log; it goes only into the info file when one is asked for.
  const infoFile = process.env.FC_HOSTED_INFO_FILE;
  if (infoFile) {
    const tmp = `${infoFile}.${process.pid}.tmp`;
    writeFileSync(tmp, JSON.stringify({ ...info, serviceKey: h.serviceKey }) + '\n', { mode: 0o600 });
    renameSync(tmp, infoFile);
  }
  const stop = () => { void h.close().finally(() => process.exit(0)); };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
} catch (e) {
  console.error(`hosted: could not start: ${(e as Error).message}`);
  process.exit(1);
}
