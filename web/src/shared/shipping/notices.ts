// The answer of a delivered-drive notice's "Confirm receipt": the outbound hand-over, or the
// owner's receipt of a return, with the notice marked done once resolved.
import { actorSnapshot } from "../custody/chain";
import { emit } from "../shell";
import { AgentEvent } from "../frame/events";
import { HostedError } from "../hosted";
import { markNoticeDone, registerNoticeAnswer } from "../notices/service";
import { registerShippingSwitch } from "../notices/switches";
import { confirmDeliveryFromNotice, fetchDriveShippingEnabled } from "./index";

registerNoticeAnswer("drive_delivered", "confirm", async (c) => {
  const r = await confirmDeliveryFromNotice({
    driveId: c.notice.drive_id,
    userId: c.userId,
    teamId: c.notice.team_id,
    actorSnapshot: await actorSnapshot(c.userId, c.accountEmail),
  });
  if (r.custodyChanged) await emit(AgentEvent.custodyChanged, {}).catch(() => {});
  if (!r.resolved) throw new HostedError(r.message ?? "That didn't go through.");
  await markNoticeDone(c.notice.id, c.userId);
  return { note: r.message };
});

registerShippingSwitch(fetchDriveShippingEnabled);
