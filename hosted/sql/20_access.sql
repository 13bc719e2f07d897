-- Access rules. A row is visible and writable by its owner and by the active members of its
-- team; drive-bound rows follow the drive; a loaned drive is visible to its borrower.

-- Teams the caller belongs to (definer: reads memberships without their own rules).
create function public.my_team_ids() returns setof uuid language sql stable security definer set search_path = public as $$
  select team_id from public.team_members where member_user_id = auth.uid() and status = 'active'
  union select id from public.teams where created_by = auth.uid()
$$;

create function public.in_my_teams(t uuid) returns boolean language sql stable as $$
  select t is not null and t in (select public.my_team_ids())
$$;

-- Drives lent to the caller and not yet returned (definer: avoids rules calling each other).
create function public.borrowed_drive_ids() returns setof uuid language sql stable security definer set search_path = public as $$
  select drive_id from public.drive_shares
  where returned_at is null and (recipient_id = auth.uid() or public.in_my_teams(recipient_team_id))
$$;

create function public.drive_owned_by_me(d uuid) returns boolean language sql stable security definer set search_path = public as $$
  select exists (select 1 from public.hard_drives h where h.id = d and (h.customer_id = auth.uid() or public.in_my_teams(h.team_id)))
$$;

-- Whether the caller may see a drive: owner, team member or borrower.
create function public.drive_visible(d uuid) returns boolean language sql stable security definer set search_path = public as $$
  select public.drive_owned_by_me(d) or d in (select public.borrowed_drive_ids())
$$;

-- What a borrower may do follows the rights of the loan: writing scans, stills and trees needs
-- `can_snapshot`, changing the record's details needs `can_edit_details`. Owners may do both.
create function public.drive_snapshot_allowed(d uuid) returns boolean language sql stable security definer set search_path = public as $$
  select public.drive_owned_by_me(d) or exists (select 1 from public.drive_shares s where s.drive_id = d and s.returned_at is null
    and s.can_snapshot and (s.recipient_id = auth.uid() or public.in_my_teams(s.recipient_team_id)))
$$;
create function public.drive_edit_allowed(d uuid) returns boolean language sql stable security definer set search_path = public as $$
  select public.drive_owned_by_me(d) or exists (select 1 from public.drive_shares s where s.drive_id = d and s.returned_at is null
    and s.can_edit_details and (s.recipient_id = auth.uid() or public.in_my_teams(s.recipient_team_id)))
$$;

grant execute on all functions in schema public to anon, authenticated, service_role;
grant execute on all functions in schema auth to anon, authenticated, service_role;

do $$
declare t text;
begin
  for t in select tablename from pg_tables where schemaname = 'public' loop
    execute format('alter table public.%I enable row level security', t);
    execute format('grant select, insert, update, delete on public.%I to authenticated, service_role', t);
  end loop;
end $$;
grant select on public.v_current_custody to authenticated, service_role;
grant usage on all sequences in schema public to authenticated, service_role;

-- A row written by the caller: one with a team is a row of one of the caller's teams, one
-- without a team is the caller's own.
create function public.writable_as_me(owner uuid, team uuid) returns boolean language sql stable as $$
  select case when team is null then owner = auth.uid() else public.in_my_teams(team) end
$$;

-- Rows owned by one user, optionally shared with a team.
create function pg_temp.owned(tbl text, owner_col text) returns void language plpgsql as $$
begin
  execute format('create policy owner_or_team on public.%I using (%I = auth.uid() or public.in_my_teams(team_id)) '
                 'with check (public.writable_as_me(%I, team_id))', tbl, owner_col, owner_col);
end $$;
select pg_temp.owned('locations', 'user_id');
select pg_temp.owned('projects', 'owner_id');
select pg_temp.owned('contacts', 'owner_id');
select pg_temp.owned('drive_custom_field_definitions', 'owner_id');
select pg_temp.owned('label_templates', 'owner_id');
select pg_temp.owned('label_jobs', 'owner_id');

-- Rows that belong to a drive.
create function pg_temp.drive_bound(tbl text) returns void language plpgsql as $$
begin
  execute format('create policy by_drive on public.%I using (public.drive_visible(drive_id)) with check (public.drive_visible(drive_id))', tbl);
end $$;
create policy by_drive on public.location_history for select using (public.drive_visible(drive_id));
create policy edit on public.location_history for insert with check (public.drive_edit_allowed(drive_id));
create policy edit_update on public.location_history for update using (public.drive_edit_allowed(drive_id)) with check (public.drive_edit_allowed(drive_id));
create policy edit_delete on public.location_history for delete using (public.drive_edit_allowed(drive_id));
-- Custody and due dates are written only by the loan procedures.
create policy by_drive on public.drive_custody for select using (public.drive_visible(drive_id));
revoke insert, update, delete on public.drive_custody from authenticated;
create policy by_drive on public.scheduled_returns for select using (public.drive_visible(drive_id));
revoke insert, update, delete on public.scheduled_returns from authenticated;
-- Stills rows are made by record_thumbnails; the pages delete them to release reservations.
create policy by_drive on public.drive_thumbnails for select using (public.drive_visible(drive_id));
create policy release on public.drive_thumbnails for delete using (public.drive_snapshot_allowed(drive_id));
revoke insert, update on public.drive_thumbnails from authenticated;

create policy read_all on public.app_settings for select using (true);
grant select on public.app_settings to anon;

create policy me on public.profiles using (id = auth.uid()) with check (id = auth.uid());
-- Profiles of team mates and accepted connections are readable (names and e-mail in lists).
create policy peers on public.profiles for select using (
  id in (select member_user_id from public.team_members where team_id in (select public.my_team_ids()))
  or id in (select created_by from public.teams where id in (select public.my_team_ids()))
  or id in (select case when requester_id = auth.uid() then recipient_id else requester_id end
            from public.connections where status = 'accepted' and (requester_id = auth.uid() or recipient_id = auth.uid()))
  -- The one asked to connect sees who asks (the request's notice names them); never the other way round.
  or id in (select requester_id from public.connections where status = 'pending' and recipient_id = auth.uid()));

create policy mine on public.teams for select using (id in (select public.my_team_ids()));
create policy creator on public.teams for insert with check (created_by = auth.uid());
create policy of_my_teams on public.team_members for select using (team_id in (select public.my_team_ids()));
create policy of_my_teams on public.team_settings for select using (public.in_my_teams(team_id));
create policy own_team_edit on public.team_settings for update using (team_id in (select id from public.teams where created_by = auth.uid()));

create policy mine on public.tos_consents using (user_id = auth.uid()) with check (user_id = auth.uid());

-- Whether an update leaves a drive's owner and team as they are (a borrower editing details).

-- Written against the row itself, so that a row just inserted is visible to its RETURNING.
create policy visible on public.hard_drives for select using (customer_id = auth.uid() or public.in_my_teams(team_id)
  or id in (select public.borrowed_drive_ids()));
create policy owner_insert on public.hard_drives for insert with check (
  (team_id is null and customer_id = auth.uid())
  or (team_id is not null and public.in_my_teams(team_id) and (customer_id is null or customer_id = auth.uid())));
-- Owner and team keep their rows; a borrower edits details only with the loan's edit right.
-- The owner itself never changes here (guard_drive_owner).
create policy owner_update on public.hard_drives for update using (public.drive_edit_allowed(id))
  with check (public.drive_edit_allowed(id));
create policy owner_delete on public.hard_drives for delete using (public.drive_owned_by_me(id));

-- Scans: visible with the drive; written only as oneself.
create policy visible on public.drive_scans for select using (public.drive_visible(drive_id));
create policy insert_own on public.drive_scans for insert with check (public.drive_snapshot_allowed(drive_id) and (scanned_by is null or scanned_by = auth.uid()));
create policy update_visible on public.drive_scans for update using (public.drive_snapshot_allowed(drive_id)) with check (public.drive_snapshot_allowed(drive_id));
create policy delete_owner on public.drive_scans for delete using (public.drive_owned_by_me(drive_id));

create policy sides on public.drive_shares for select using (owner_id = auth.uid() or recipient_id = auth.uid()
  or public.in_my_teams(owner_team_id) or public.in_my_teams(recipient_team_id));
-- Loans are written by the procedures; the pages change only a loan's return-request columns,
-- from either side, team members included.
revoke insert, update, delete on public.drive_shares from authenticated;
grant update (return_requested, return_request_message, return_requested_at, return_direction) on public.drive_shares to authenticated;
create policy sides_request on public.drive_shares for update
  using (owner_id = auth.uid() or recipient_id = auth.uid() or public.in_my_teams(owner_team_id) or public.in_my_teams(recipient_team_id))
  with check (owner_id = auth.uid() or recipient_id = auth.uid() or public.in_my_teams(owner_team_id) or public.in_my_teams(recipient_team_id));

create policy visible on public.drive_custody_events for select using (public.drive_visible(drive_id));
-- The chain is append-only and appended only by the procedures (log_custody_annotation and the
-- loan procedures), which name the caller as actor.
revoke insert, update, delete on public.drive_custody_events from authenticated;

create policy mine on public.team_notifications for select using (recipient_id = auth.uid());
create policy answer on public.team_notifications for update using (recipient_id = auth.uid()) with check (recipient_id = auth.uid());
create policy dismiss on public.team_notifications for delete using (recipient_id = auth.uid());
-- Accounts the caller deals with: team mates and accepted connections.
create function public.related_user(u uuid) returns boolean language sql stable security definer set search_path = public as $$
  select u = auth.uid()
    or exists (select 1 from public.team_members m where m.member_user_id = u and m.team_id in (select public.my_team_ids()))
    or exists (select 1 from public.teams t where t.created_by = u and t.id in (select public.my_team_ids()))
    or exists (select 1 from public.connections c where c.status = 'accepted'
               and ((c.requester_id = auth.uid() and c.recipient_id = u) or (c.recipient_id = auth.uid() and c.requester_id = u)))
$$;
-- A notice about a loaned drive may go to the other side of that loan, naming that side's team.
create function public.loan_side_team(d uuid, t uuid) returns boolean language sql stable security definer set search_path = public as $$
  select exists (select 1 from public.drive_shares s where s.drive_id = d and t in (s.owner_team_id, s.recipient_team_id)
                 and (s.owner_id = auth.uid() or s.recipient_id = auth.uid() or public.in_my_teams(s.owner_team_id) or public.in_my_teams(s.recipient_team_id)))
$$;
create function public.loan_side_user(d uuid, u uuid) returns boolean language sql stable security definer set search_path = public as $$
  select exists (select 1 from public.drive_shares s where s.drive_id = d and u in (s.owner_id, s.recipient_id)
                 and (s.owner_id = auth.uid() or s.recipient_id = auth.uid() or public.in_my_teams(s.owner_team_id) or public.in_my_teams(s.recipient_team_id)))
$$;
-- The kinds a page sends itself (answers to notices and return requests); every other kind is
-- written by the service's own procedures.
create function public.user_notice_type(t text) returns boolean language sql immutable as $$
  select t in ('connection_return_request_sent', 'connection_return_requested', 'connection_return_acknowledged',
               'return_request_acknowledged', 'possession_transfer_confirmed', 'connection_drive_status_response',
               'connection_drive_received')
$$;
create policy send_as_me on public.team_notifications for insert with check (actor_id = auth.uid()
  and (public.user_notice_type(type) or recipient_id = auth.uid())
  and (public.related_user(recipient_id) or (drive_id is not null and public.loan_side_user(drive_id, recipient_id)))
  and (drive_id is null or public.drive_visible(drive_id))
  and (team_id is null or public.in_my_teams(team_id) or (drive_id is not null and public.loan_side_team(drive_id, team_id))));

create policy owner_or_team on public.desktop_jobs using (owner_id = auth.uid() or public.in_my_teams(team_id))
  with check (public.writable_as_me(owner_id, team_id) and (drive_id is null or public.drive_visible(drive_id)));
create policy mine on public.desktop_agents for select using (user_id = auth.uid());

create policy sides on public.connections for select using (requester_id = auth.uid() or recipient_id = auth.uid()
  or public.in_my_teams(team_id) or public.in_my_teams(recipient_team_id));
-- A personal invite is the caller's own; a team's invite names the team's owner as inviter and
-- may be written by any active member of that team, nobody else.
create function public.team_owner_of(t uuid) returns uuid language sql stable security definer set search_path = public as $$
  select created_by from public.teams where id = t and public.in_my_teams(t)
$$;
create policy mine on public.connection_invites using (inviter_id = auth.uid() or public.in_my_teams(team_id))
  with check ((team_id is null and inviter_id = auth.uid())
    or (team_id is not null and public.in_my_teams(team_id) and inviter_id = coalesce(public.team_owner_of(team_id), auth.uid())));

create policy of_visible_scans on public.snapshot_shares using (created_by = auth.uid()
  or exists (select 1 from public.drive_scans s where s.id = drive_scan_id and public.drive_owned_by_me(s.drive_id)))
  with check (created_by = auth.uid());

-- Backup links and sets are seen with either drive; they are changed with the right to edit the
-- source drive's details (a borrower needs the loan's edit right), and a link also by the owner
-- side of its backup drive.
create policy visible on public.drive_backup_groups for select using (public.drive_visible(source_drive_id));
create policy edit on public.drive_backup_groups for insert with check (public.drive_edit_allowed(source_drive_id));
create policy edit_update on public.drive_backup_groups for update using (public.drive_edit_allowed(source_drive_id))
  with check (public.drive_edit_allowed(source_drive_id));
create policy edit_delete on public.drive_backup_groups for delete using (public.drive_edit_allowed(source_drive_id));
create policy visible on public.drive_backups for select using (public.drive_visible(source_drive_id) or public.drive_visible(backup_drive_id));
create policy edit on public.drive_backups for insert
  with check (public.drive_edit_allowed(source_drive_id) and public.drive_visible(backup_drive_id));
create policy edit_update on public.drive_backups for update
  using (public.drive_edit_allowed(source_drive_id) or public.drive_owned_by_me(backup_drive_id))
  with check (public.drive_visible(source_drive_id) and public.drive_visible(backup_drive_id));
create policy edit_delete on public.drive_backups for delete
  using (public.drive_edit_allowed(source_drive_id) or public.drive_owned_by_me(backup_drive_id));
create policy mine on public.drive_backup_dismissals using (user_id = auth.uid()) with check (user_id = auth.uid());

create policy sides on public.drive_ownership_offers for select using (offered_by = auth.uid() or offered_to = auth.uid());
create policy sides on public.drive_shipments for select using (owner_id = auth.uid() or recipient_user_id = auth.uid() or holder_user_id = auth.uid()
  or exists (select 1 from unnest(drive_ids) d where public.drive_owned_by_me(d)));
create policy of_shipment on public.drive_shipment_events for select using (exists (select 1 from public.drive_shipments s where s.id = shipment_id));
create policy mine on public.drive_reports for select using (issued_by = auth.uid() or public.drive_owned_by_me(drive_id));
create policy mine on public.support_tickets for select using (user_id = auth.uid());

-- Storage: drive-bound buckets follow the drive named by the first path segment; "assets" holds
-- each user's files under a folder named by the user id and is readable by anyone.
create function storage.first_segment_uuid(name text) returns uuid language sql immutable as $$
  select case when split_part(name, '/', 1) ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'
              then split_part(name, '/', 1)::uuid end
$$;
-- Drive trees and stills are written with the loan's snapshot right; "assets" objects are
-- public by their address (served by the service), listed and changed only in one's own folder.
create function storage.may_access(bucket text, name text, writing boolean) returns boolean language sql stable as $$
  select case
    when auth.role() = 'service_role' then true
    when bucket in ('drive-trees', 'drive-thumbnails') then
      case when writing then public.drive_snapshot_allowed(storage.first_segment_uuid(name))
           else public.drive_visible(storage.first_segment_uuid(name)) end
    when bucket = 'drive-signatures' then auth.uid() is not null
      and (storage.first_segment_uuid(name) = auth.uid() or public.drive_visible(storage.first_segment_uuid(name)))
    when bucket = 'assets' then auth.uid() is not null and split_part(name, '/', 2) = auth.uid()::text
    else false end
$$;
grant execute on all functions in schema storage to anon, authenticated, service_role;
create policy by_path on storage.objects for select using (storage.may_access(bucket_id, name, false));
create policy by_path_insert on storage.objects for insert with check (storage.may_access(bucket_id, name, true));
create policy by_path_update on storage.objects for update using (storage.may_access(bucket_id, name, true))
  with check (storage.may_access(bucket_id, name, true));
create policy by_path_delete on storage.objects for delete using (storage.may_access(bucket_id, name, true));

-- Share links: listed by their creator and the drive's owner (or team); written only by the
-- procedures; the password hash is never readable by a page.
drop policy of_visible_scans on public.snapshot_shares;
create policy creator_or_owner on public.snapshot_shares for select
  using (created_by = auth.uid() or public.drive_owned_by_me(drive_id));
revoke select, insert, update, delete on public.snapshot_shares from authenticated, anon;
grant select (id, token, drive_id, drive_scan_id, label, created_by, expires_at, revoked_at, view_count, last_viewed_at, created_at)
  on public.snapshot_shares to authenticated;

-- ------------------------------------------------------------------ people: loan status checks
-- The borrower answers a status check on their own loan.
grant update (status_check_confirmed, status_check_confirmed_at) on public.drive_shares to authenticated;

-- ------------------------------------------------------------------ people: ownership offers
-- The recipient of a pending ownership offer reads the drive record it is about.
create policy offered on public.hard_drives for select using (exists (select 1 from public.drive_ownership_offers o
  where o.drive_id = hard_drives.id and o.offered_to = auth.uid() and o.status = 'pending'));

-- ------------------------------------------------------------------ people: notices sent
-- The sender of a notice reads what they sent (an insert answers the written row).
create policy sent on public.team_notifications for select using (actor_id = auth.uid());
