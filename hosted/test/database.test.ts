// The stand-in on a PostgreSQL server outlives the connections the server ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import pg from 'pg';
import { start, signedIn } from './support.ts';

const server = process.env.FC_HOSTED_TEST_DATABASE_URL;

test('connections the server ends while idle are replaced, and the stand-in keeps answering', { skip: !server && 'needs FC_HOSTED_TEST_DATABASE_URL (a PostgreSQL server)' }, async () => {
  const h = await start();
  const admin = new pg.Client({ connectionString: server });
  await admin.connect();
  try {
    const me = await signedIn(h);
    assert.equal((await me.from('hard_drives').select('id')).error, null);
    // End every connection of the stand-in's database from outside, as a server restart does.
    const backends = async () =>
      (await admin.query('select pid from pg_stat_activity where datname = $1', [h.databaseName])).rows as { pid: number }[];
    const held = await backends();
    assert.ok(held.length > 0, 'the stand-in holds idle connections');
    for (const r of held) await admin.query('select pg_terminate_backend($1)', [r.pid]);
    while ((await backends()).length > 0) await new Promise((r) => setImmediate(r));
    // Each ended backend sent its notice before it went: let the pool hear them.
    await new Promise((r) => setImmediate(r));
    assert.equal((await me.from('hard_drives').select('id')).error, null);
  } finally {
    await admin.end();
    await h.close();
  }
});
