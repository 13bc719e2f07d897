// The certified drive report the stand-in issues is the report the pages build, filled from the
// service's own records: the drive's facts, its custody, its latest snapshot and its backups. The
// PDF is read back with poppler-utils (pdftotext), skipped when it is not installed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Hosted } from '../src/server.ts';
import { start, signedIn, client } from './support.ts';

let h: Hosted;
before(async () => { h = await start(); });
after(async () => { await h?.close(); });

const noPdfText = spawnSync('sh', ['-c', 'command -v pdftotext']).status !== 0
  ? 'pdftotext is not installed (scripts/deps/reports.apt)' : false;

function pdfText(bytes: Buffer): string {
  const dir = mkdtempSync(join(tmpdir(), 'fc-report-'));
  try {
    const file = join(dir, 'r.pdf');
    writeFileSync(file, bytes);
    return spawnSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' }).stdout.replace(/\s+/g, ' ');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('"issue-report" answers the full report of the drive and registers its id and checksum', { skip: noPdfText }, async () => {
  const me = await signedIn(h);
  const uid = (await me.auth.getUser()).data.user!.id;
  const card = await me.from('hard_drives').insert({ label: 'CARD A017', brand: 'Sandisk', model: 'Extreme PRO', manufacturer_serial: 'SN-4471', capacity_gb: 256, media_kind: 'camera_card' }).select('id').single();
  const backup = await me.from('hard_drives').insert({ label: 'SHUTTLE 2' }).select('id').single();
  assert.equal(card.error, null);
  const driveId = card.data!.id as string;
  const scan = await me.from('drive_scans').insert({
    drive_id: driveId, file_count: 3, folder_count: 1, total_bytes: 3_600_000_000, algo: 'xxhash64', rollup_hash: '5eed0fab1e5ca1ab',
    verification_status: 'verified', mismatch_count: 0, agent_version: '1.0.99', host_name: 'cutting-room',
    file_tree: { name: 'CARD', kind: 'directory', children: [{ name: 'DCIM', kind: 'directory', children: [
      { name: 'A017C001.MP4', kind: 'file', size: 1_200_000_000 }, { name: 'A017C002.MP4', kind: 'file', size: 1_200_000_000 },
      { name: 'A017C003.MP4', kind: 'file', size: 1_200_000_000 }] }] },
  }).select('id').single();
  assert.equal(scan.error, null);
  const link = await me.from('drive_backups').insert({ source_drive_id: driveId, backup_drive_id: backup.data!.id, status: 'active', created_by: uid });
  assert.equal(link.error, null);
  const note = await me.rpc('log_custody_annotation', { p_drive_id: driveId, p_event_type: 'details_edited', p_description: 'Card sealed in bag 12', p_metadata: {} });
  assert.equal(note.error, null, JSON.stringify(note.error));
  assert.equal(note.data?.error, undefined, JSON.stringify(note.data));

  const rep = await me.functions.invoke('issue-report', { body: { kind: 'drive', driveId, timeZone: 'Europe/Berlin', notes: 'Handed to the lab.', listInAccount: false } });
  assert.equal(rep.error, null);
  const pdf = Buffer.from(rep.data.pdf_base64, 'base64');
  assert.equal(rep.data.sha256, createHash('sha256').update(pdf).digest('hex'));
  const text = pdfText(pdf);
  assert.ok(!text.includes('Not certified'), 'an issued report is not called uncertified');
  for (const want of [rep.data.report_id, 'Certified by the Fennel Crag service', 'CARD A017', 'SN-4471', '5eed0fab1e5ca1ab', 'cutting-room', 'DCIM', 'SHUTTLE 2', 'Card sealed in bag 12', 'Handed to the lab.']) {
    assert.ok(text.includes(want), `the report reads "${want}": ${text.slice(0, 1500)}`);
  }

  // Registered: the id with the checksum of these bytes, and the file in the reports bucket.
  const svc = client(h, h.serviceKey);
  const row = await svc.from('drive_reports').select('report_id, drive_id, sha256, bytes').eq('report_id', rep.data.report_id).single();
  assert.equal(row.error, null);
  assert.deepEqual(row.data, { report_id: rep.data.report_id, drive_id: driveId, sha256: rep.data.sha256, bytes: pdf.length });
});
