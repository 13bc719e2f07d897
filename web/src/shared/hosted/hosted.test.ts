// Runs against the local stand-in of the hosted service, started as a child process.
import { randomUUID } from "node:crypto";
import WebSocket from "ws";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  initHosted,
  hosted,
  SESSION_STORAGE_KEY,
  HostedError,
  unwrap,
  signInWithPassword,
  currentSession,
  signOut,
  providerSignInUrl,
  exchangeCode,
  rpc,
  refusalOf,
  invokeFunction,
  uploadObject,
  downloadObject,
  signedUrl,
  subscribeRows,
} from "./index";
import { resetHostedForTests } from "./client";
import { MemoryStorage, serviceFetch, startStandIn, type StandIn } from "./testing";

let info: StandIn;

beforeAll(async () => {
  info = await startStandIn();
}, 30_000);

afterAll(async () => {
  resetHostedForTests();
  await info?.stop();
});

const settings = () => ({ url: info.url, anonKey: info.anonKey });

describe("hosted client of the pages", () => {
  const shared = new MemoryStorage();

  it("keeps one session in the shared storage for both pages, refreshing only in the popover", async () => {
    resetHostedForTests();
    const popover = initHosted({ page: "popover", settings: settings(), storage: shared, transport: WebSocket });
    expect(initHosted({ page: "library", settings: settings(), storage: shared })).toBe(popover);
    const auth = popover.auth as unknown as { autoRefreshToken: boolean; detectSessionInUrl: boolean; flowType: string };
    expect([auth.autoRefreshToken, auth.detectSessionInUrl, auth.flowType]).toEqual([true, false, "pkce"]);
    const s = await signInWithPassword("test@fennelcrag.test", "Fennel-Crag-Test-1!");
    expect(shared.getItem(SESSION_STORAGE_KEY)).toContain(s.access_token);

    resetHostedForTests();
    const library = initHosted({ page: "library", settings: settings(), storage: shared, transport: WebSocket });
    expect((library.auth as unknown as { autoRefreshToken: boolean }).autoRefreshToken).toBe(false);
    expect((await currentSession())?.user.id).toBe(s.user.id);
  });

  it("raises error answers with the service's message and code", async () => {
    const drive = unwrap(await hosted().from("hard_drives").insert({ label: "WEB1" }).select("id").single());
    const row = { id: randomUUID(), drive_id: drive.id };
    unwrap(await hosted().from("drive_scans").insert(row));
    let caught: unknown;
    try {
      unwrap(await hosted().from("drive_scans").insert(row));
    } catch (e) {
      caught = e;
    }
    expect(caught).toBeInstanceOf(HostedError);
    expect((caught as HostedError).code).toBe("23505");
    await expect(rpc("latest_scans_for_drives", { drive_ids: [drive.id] })).rejects.toThrow(/begin with "p_"/);
    const latest = await rpc<{ id: string }[]>("latest_scans_for_drives", { p_drive_ids: [drive.id] });
    expect(latest[0].id).toBe(row.id);
    expect(refusalOf(await rpc("return_drive", { p_drive_id: drive.id }))).toBe("not_found");
    expect(refusalOf(null)).toBeNull();
  });

  it("sends server functions the session's token and carries an error answer's JSON body", async () => {
    const ticket = await invokeFunction<{ shortId: string }>("support-create-ticket", { message: "hello" });
    expect(ticket.shortId).toMatch(/^FC-/);
    const err = (await invokeFunction("issue-report", { kind: "drive", driveId: randomUUID() }).then(
      () => null,
      (e: unknown) => e,
    )) as HostedError;
    expect(err).toBeInstanceOf(HostedError);
    expect([err.status, err.message]).toEqual([404, "That drive is not in your account."]);
  });

  it("uploads, downloads and signs storage objects", async () => {
    const drive = unwrap(await hosted().from("hard_drives").insert({ label: "WEB2" }).select("id").single());
    const path = `${drive.id}/${randomUUID()}.json.gz`;
    const bytes = new Uint8Array([0x1f, 0x8b, 8, 0, 1, 2, 3]);
    await uploadObject("drive-trees", path, bytes, { contentType: "application/gzip", upsert: true });
    expect(Array.from(await downloadObject("drive-trees", path))).toEqual(Array.from(bytes));
    const url = await signedUrl("drive-trees", path, 60);
    expect(new Uint8Array(await (await fetch(url)).arrayBuffer())).toEqual(bytes);
    // Pages upload Blobs (stills, signatures), which travel as a form.
    const png = `${drive.id}/${Date.now()}.png`;
    await uploadObject("drive-signatures", png, new Blob([new Uint8Array([137, 80, 78, 71])], { type: "image/png" }), {
      contentType: "image/png",
      upsert: false,
    });
    expect(Array.from(await downloadObject("drive-signatures", png))).toEqual([137, 80, 78, 71]);
  });

  it("hears an insert on a subscribed channel", async () => {
    const seen: string[] = [];
    let stop: (() => Promise<void>) | null = null;
    await new Promise<void>((resolve, reject) => {
      stop = subscribeRows(
        "desktop-jobs-agent",
        { event: "INSERT", table: "desktop_jobs" },
        (c) => seen.push(String(c.row.id)),
        (status, err) => {
          if (status === "SUBSCRIBED") resolve();
          else if (err) reject(err);
        },
      );
    });
    const job = unwrap(await hosted().from("desktop_jobs").insert({ action: "print_labels" }).select("id").single());
    const t0 = Date.now();
    while (seen.length === 0 && Date.now() - t0 < 1000) await new Promise((r) => setTimeout(r, 20));
    expect(seen).toEqual([job.id]);
    await stop!();
  });

  it("signs in with a provider by PKCE with the verifier kept in the shared storage", async () => {
    await signOut();
    expect(await currentSession()).toBeNull();
    const address = new URL(await providerSignInUrl("apple", "http://localhost:8766"));
    expect(shared.getItem(`${SESSION_STORAGE_KEY}-code-verifier`)).toBeTruthy();
    // Without auto-confirm the provider page signs in existing accounts only: this one has no password.
    await serviceFetch(info, "POST", "/auth/v1/admin/users", { email: "apple-user@fennelcrag.test", email_confirm: true });
    const consent = await fetch(`${info.url}/auth/v1/provider/consent`, {
      method: "POST",
      redirect: "manual",
      body: new URLSearchParams({
        email: "apple-user@fennelcrag.test",
        provider: "apple",
        code_challenge: address.searchParams.get("code_challenge")!,
        code_challenge_method: address.searchParams.get("code_challenge_method")!,
        redirect_to: "http://localhost:8766",
      }),
    });
    const code = new URL(consent.headers.get("location")!).searchParams.get("code")!;
    const s = await exchangeCode(code);
    expect(s.user.email).toBe("apple-user@fennelcrag.test");
    expect(s.provider_refresh_token).toBeTruthy();
    await signOut();
  });
});
