// @vitest-environment happy-dom
// The people picker's groups, its search, closed connections and the holder left out.
import { describe, expect, it } from "vitest";
import { act } from "react";
import { render } from "../frame/testing";
import type { RecipientDirectory } from "./loans";
import { PeoplePicker } from "./PeoplePicker";

const dir: RecipientDirectory = {
  isTeamAccount: true,
  teamName: "Crew",
  defaultCanSnapshot: true,
  defaultCanEditDetails: true,
  requireSignature: false,
  teamMembers: [
    { id: "u-me", full_name: "Ann (You)", email: "ann@x.com" },
    { id: "u-bo", full_name: "Bo", email: "bo@x.com" },
  ],
  connections: [
    {
      id: "u-cy",
      full_name: "Cy",
      email: "cy@x.com",
      company: "Cy Co",
      avatar_url: null,
      team_id: null,
      team_name: null,
      is_closed: false,
    },
    { id: "u-gone", full_name: "Gone", email: "g@x.com", company: null, avatar_url: null, team_id: null, team_name: null, is_closed: true },
    {
      id: "u-dee",
      full_name: "Dee",
      email: "d@x.com",
      company: null,
      avatar_url: null,
      team_id: "t-peer",
      team_name: "Peer Films",
      is_closed: false,
    },
  ],
  contacts: [{ id: "c-ed", name: "Ed Contact", email: "ed@x.com" }],
};

async function picker(exclude: string[] = []) {
  const picked: string[] = [];
  const r = await render(
    <PeoplePicker
      directory={dir}
      value={null}
      onChange={(k) => picked.push(k)}
      exclude={exclude}
      teamMembers={new Map()}
      onTeamMembers={() => {}}
    />,
  );
  const options = () => [...r.el.querySelectorAll('[role="option"]')].map((o) => o.textContent);
  return { r, picked, options };
}

describe("PeoplePicker", () => {
  it("lists the groups in order with their keys, never a closed connection", async () => {
    const { r, picked, options } = await picker();
    expect([...r.el.querySelectorAll(".cu-group")].map((g) => g.textContent)).toEqual(["My Team", "Connected Teams NEW", "Individuals"]);
    expect(options()).toEqual(["Ann (You)", "Bo", "Cy · Cy Co", "Ed Contact"]);
    for (const o of r.el.querySelectorAll<HTMLButtonElement>('[role="option"]')) await act(async () => o.click());
    expect(picked).toEqual(["member:u-me", "member:u-bo", "u-cy", "contact:c-ed"]);
    await r.unmount();
  });

  it("leaves the current holder out of every group", async () => {
    const { r, options } = await picker(["u-bo", "c-ed", "u-cy"]);
    expect(options()).toEqual(["Ann (You)"]);
    await r.unmount();
  });

  it("filters by name, e-mail or company and says when nothing matches", async () => {
    const { r, options } = await picker();
    const input = r.el.querySelector("input")!;
    const type = (v: string) =>
      act(async () => {
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
        set.call(input, v);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
    await type("cy co");
    expect(options()).toEqual(["Cy · Cy Co"]);
    await type("nobody");
    expect(r.el.textContent).toContain("No results");
    await r.unmount();
  });
});
