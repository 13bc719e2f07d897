-- Remote procedures. Each acts as the caller named by the access token (auth.uid()); a
-- parameter that names an actor must name the caller, and a team must be one of the caller's.

create function public.require_user() returns uuid language plpgsql stable as $$
begin
  if auth.uid() is null then
    raise exception 'not_authenticated' using errcode = '42501';
  end if;
  return auth.uid();
end $$;

-- Refuses an actor parameter that names someone other than the caller.
create function public.require_actor(p_actor_id uuid, p_actor_team_id uuid) returns uuid language plpgsql stable as $$
declare me uuid := public.require_user();
begin
  if p_actor_id is not null and p_actor_id <> me then
    raise exception 'A procedure acts only for the signed-in user.' using errcode = '42501';
  end if;
  if p_actor_team_id is not null and not public.in_my_teams(p_actor_team_id) then
    raise exception 'not_a_member' using errcode = '42501';
  end if;
  return me;
end $$;

-- Refuses a drive the caller may not see, or, with p_snapshot, one whose scans, stills and trees
-- the caller may not write (a borrower needs the loan's snapshot right).
create function public.require_drive(p_drive_id uuid, p_snapshot boolean default false) returns void language plpgsql stable as $$
begin
  if not (case when p_snapshot then public.drive_snapshot_allowed(p_drive_id) else public.drive_visible(p_drive_id) end) then
    raise exception 'not_authorized_for_drive' using errcode = '42501';
  end if;
end $$;

-- ------------------------------------------------------------------ scans

create function public.latest_scans_for_drives(p_drive_ids uuid[])
returns table (drive_id uuid, id uuid, scanned_at timestamptz, file_count integer, total_bytes bigint,
               verification_status text, source text, tree_storage_path text)
language sql stable as $$
  select distinct on (s.drive_id) s.drive_id, s.id, s.scanned_at, s.file_count, s.total_bytes,
         s.verification_status, s.source, s.tree_storage_path
  from public.drive_scans s
  where s.drive_id = any(p_drive_ids)
  order by s.drive_id, s.scanned_at desc
$$;

create function public.set_scan_clip_meta(p_scan_id uuid, p_clip_meta jsonb) returns void language plpgsql as $$
begin
  update public.drive_scans set clip_meta = p_clip_meta, clip_meta_storage_path = null where id = p_scan_id;
  if not found then raise exception 'scan not found' using errcode = 'P0002'; end if;
end $$;

create function public.set_scan_clip_meta_path(p_scan_id uuid, p_path text) returns void language plpgsql as $$
begin
  update public.drive_scans set clip_meta = null, clip_meta_storage_path = p_path where id = p_scan_id;
  if not found then raise exception 'scan not found' using errcode = 'P0002'; end if;
end $$;

-- ------------------------------------------------------------------ custody

-- A person as a chain event records them: the profile's name, e-mail (else the account's) and
-- company, each null when empty; null for no person.
create function public.person_snapshot(u uuid) returns jsonb language sql stable security definer set search_path = public as $$
  select case when a.id is null then null else jsonb_build_object(
    'full_name', nullif(trim(p.full_name), ''),
    'email', coalesce(nullif(trim(p.email), ''), a.email),
    'company', nullif(trim(p.company), '')) end
  from (select u as id) x left join auth.users a on a.id = x.id left join public.profiles p on p.id = x.id
$$;

create function public.contact_snapshot(c uuid) returns jsonb language sql stable security definer set search_path = public as $$
  select jsonb_build_object('full_name', nullif(trim(ct.name), ''), 'email', nullif(trim(ct.email), ''), 'company', nullif(trim(ct.company), ''))
  from public.contacts ct where ct.id = c
$$;

create function public.drive_snapshot(d uuid) returns jsonb language sql stable security definer set search_path = public as $$
  select jsonb_build_object('label', h.label, 'drive_crag_id', h.drive_crag_id) from public.hard_drives h where h.id = d
$$;

-- Appends one event to a drive's chain. The chain is append-only and written only here and by
-- the loan procedures: the actor is always the caller and the snapshots come from the profiles.
create function public.log_custody_annotation(
  p_drive_id uuid, p_event_type text, p_description text default '', p_metadata jsonb default null,
  p_actor_team_id uuid default null, p_actor_snapshot jsonb default null,
  p_recipient_id uuid default null, p_recipient_team_id uuid default null, p_custodian_id uuid default null,
  p_notify_recipient uuid default null, p_notify_type text default null, p_notify_team_id uuid default null)
returns jsonb language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_actor(null, p_actor_team_id);
        on_loan boolean; allowed boolean;
begin
  perform public.require_drive(p_drive_id);
  if coalesce(p_event_type, '') = '' then
    return jsonb_build_object('error', 'event_type_required');
  end if;
  -- Only the annotation kinds; loans, returns, shipments and transfers are written by their
  -- own procedures. Each kind needs the right it records: reading and copying content needs
  -- the snapshot right, a details change the edit right, a return or receipt a side of the loan.
  on_loan := exists (select 1 from public.drive_shares s where s.drive_id = p_drive_id and s.returned_at is null
                     and (s.recipient_id = me or public.in_my_teams(s.recipient_team_id)
                          or s.owner_id = me or public.in_my_teams(s.owner_team_id)));
  allowed := case
      when p_event_type in ('scan_verified', 'backup_copied', 'backup_rearranged', 'file_restored') then public.drive_snapshot_allowed(p_drive_id)
      when p_event_type = 'details_edited' then public.drive_edit_allowed(p_drive_id)
      when p_event_type in ('connection_return_req', 'drive_received') then on_loan
      else false end;
  if not allowed then
    if p_event_type not in ('scan_verified', 'backup_copied', 'backup_rearranged', 'file_restored', 'details_edited',
                            'connection_return_req', 'drive_received') then
      return jsonb_build_object('error', 'event_type_not_allowed');
    end if;
    raise exception 'not_authorized_for_drive' using errcode = '42501';
  end if;
  if p_notify_recipient is not null and not public.user_notice_type(coalesce(p_notify_type, p_event_type)) then
    return jsonb_build_object('error', 'notice_type_not_allowed');
  end if;
  if p_recipient_id is not null and not public.related_user(p_recipient_id) and not public.loan_side_user(p_drive_id, p_recipient_id) then
    raise exception 'not_connected' using errcode = '42501';
  end if;
  insert into public.drive_custody_events (drive_id, event_type, description, actor_id, actor_team_id, recipient_id,
                                           actor_snapshot, recipient_snapshot, drive_snapshot, metadata)
  values (p_drive_id, p_event_type, coalesce(p_description, ''), me, p_actor_team_id, p_recipient_id,
          public.person_snapshot(me), public.person_snapshot(p_recipient_id), public.drive_snapshot(p_drive_id), p_metadata);
  -- A borrower confirming receipt names themselves as the one holding the drive.
  if p_custodian_id is not null then
    if p_custodian_id <> me or p_event_type <> 'drive_received' or not exists (
        select 1 from public.drive_shares s where s.drive_id = p_drive_id and s.returned_at is null
        and (s.recipient_id = me or public.in_my_teams(s.recipient_team_id))) then
      raise exception 'not_authorized_for_drive' using errcode = '42501';
    end if;
    update public.drive_custody set custodian_user_id = p_custodian_id where drive_id = p_drive_id and returned_at is null;
  end if;
  if p_notify_recipient is not null then
    if not public.related_user(p_notify_recipient) and not public.loan_side_user(p_drive_id, p_notify_recipient) then
      raise exception 'not_connected' using errcode = '42501';
    end if;
    insert into public.team_notifications (recipient_id, actor_id, drive_id, team_id, type, message, action_required)
    values (p_notify_recipient, me, p_drive_id, p_notify_team_id, coalesce(p_notify_type, p_event_type), p_description, false);
  end if;
  return null;
end $$;

-- One loan of one owned drive: the drive_shares row (the running loan), the open custody, a
-- scheduled return when a due date is given, the chain event and, when asked, a notice to the
-- recipient. The event's type follows the custody unless the caller names one. The lender is
-- always the signed-in caller, who must own the drive.
create function public.start_loan(d uuid, p_actor_team_id uuid,
  p_recipient_id uuid, p_recipient_team_id uuid, p_contact_id uuid, p_custodian_id uuid,
  p_can_snapshot boolean, p_can_edit_details boolean, p_due_date date, p_description text,
  p_notify boolean, p_notify_team_id uuid, p_notify_message text, p_metadata jsonb, p_signature_url text,
  p_event_type text default null)
returns uuid language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_user(); share uuid; kind text; h public.hard_drives; ev_type text; meta jsonb;
begin
  select * into h from public.hard_drives where id = d;
  if h.id is null or not public.drive_owned_by_me(d) then
    raise exception 'not_authorized_for_drive' using errcode = '42501';
  end if;
  if exists (select 1 from public.drive_custody where drive_id = d and returned_at is null)
     or exists (select 1 from public.drive_shares where drive_id = d) then
    raise exception 'already_out' using errcode = '23505';
  end if;
  if p_recipient_id is not null and not public.related_user(p_recipient_id) then
    raise exception 'not_connected' using errcode = '42501';
  end if;
  if p_custodian_id is not null and p_custodian_id <> me and p_custodian_id is distinct from p_recipient_id then
    raise exception 'custodian_not_recipient' using errcode = '42501';
  end if;
  if p_contact_id is not null and not exists (select 1 from public.contacts c where c.id = p_contact_id and c.deleted_at is null
      and (c.owner_id = me or public.in_my_teams(c.team_id))) then
    raise exception 'contact not found' using errcode = '42501';
  end if;
  kind := case when p_contact_id is not null then 'contact_loan'
               when p_recipient_id is not null and h.team_id is not null and p_recipient_team_id = h.team_id then 'team_member'
               when p_recipient_id is not null and p_recipient_id <> me then 'connection_loan'
               else 'owner_checkout' end;
  insert into public.drive_shares (drive_id, owner_id, owner_team_id, recipient_id, recipient_team_id, contact_id,
                                   can_snapshot, can_edit_details, due_date)
  values (d, me, h.team_id, p_recipient_id, p_recipient_team_id, p_contact_id,
          coalesce(p_can_snapshot, true), coalesce(p_can_edit_details, false), p_due_date)
  returning id into share;
  insert into public.drive_custody (drive_id, custody_type, custodian_user_id, custodian_contact_id, team_id, share_id)
  values (d, kind, coalesce(p_custodian_id, p_recipient_id, me), p_contact_id, h.team_id, share);
  if p_due_date is not null then
    insert into public.scheduled_returns (drive_id, share_id, due_date) values (d, share, p_due_date);
  end if;
  ev_type := coalesce(p_event_type, case kind when 'connection_loan' then 'connection_loaned'
                                              when 'owner_checkout' then 'owner_checked_out'
                                              else 'loaned' end);
  meta := coalesce(p_metadata, '{}') || jsonb_build_object('share_id', share, 'due_date', p_due_date, 'custody_type', kind);
  if p_signature_url is not null then meta := meta || jsonb_build_object('signature_url', p_signature_url); end if;
  insert into public.drive_custody_events (drive_id, event_type, description, actor_id, actor_team_id, recipient_id,
                                           actor_snapshot, recipient_snapshot, drive_snapshot, metadata, signature_url)
  values (d, ev_type, p_description, me, p_actor_team_id, p_recipient_id, public.person_snapshot(me),
          coalesce(public.person_snapshot(p_recipient_id), public.contact_snapshot(p_contact_id)),
          public.drive_snapshot(d), meta, p_signature_url);
  if coalesce(p_notify, false) and p_recipient_id is not null and p_recipient_id <> me then
    insert into public.team_notifications (recipient_id, actor_id, drive_id, team_id, type, message, action_required)
    values (p_recipient_id, me, d, p_notify_team_id,
            case when kind = 'team_member' then 'possession_assigned' else 'connection_drive_loaned' end,
            p_notify_message, kind <> 'team_member');
  end if;
  return share;
end $$;
revoke execute on function public.start_loan from public;

-- Ends the running loan of a drive: closes its scheduled return and custody, deletes the
-- drive_shares row and appends the check-in event (its type follows the custody that ends).
-- Answers the ended loan, or null when the drive was not out (nothing is written then). The
-- caller is the actor and must be the drive's owner side or the loan's borrower side.
create function public.end_loan(d uuid, p_actor_team_id uuid, p_share_id uuid, p_description text, p_metadata jsonb)
returns public.drive_shares language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_user(); s public.drive_shares; c public.drive_custody; holder uuid;
begin
  select * into s from public.drive_shares where drive_id = d and (p_share_id is null or id = p_share_id)
    order by created_at desc limit 1;
  select * into c from public.drive_custody where drive_id = d and returned_at is null;
  if s.id is null and c.id is null then return null; end if;
  if not (public.drive_owned_by_me(d) or (s.id is not null and (s.recipient_id = me or public.in_my_teams(s.recipient_team_id)))) then
    raise exception 'not_authorized_for_drive' using errcode = '42501';
  end if;
  if p_share_id is not null and s.id is null then return null; end if;
  update public.scheduled_returns set returned_at = now() where drive_id = d and returned_at is null;
  delete from public.drive_shares where drive_id = d;
  update public.drive_custody set returned_at = now() where id = c.id;
  holder := coalesce(s.recipient_id, c.custodian_user_id);
  if holder = me then holder := null; end if;
  insert into public.drive_custody_events (drive_id, event_type, description, actor_id, actor_team_id, recipient_id,
                                           actor_snapshot, recipient_snapshot, drive_snapshot, metadata)
  values (d, case coalesce(c.custody_type, 'connection_loan') when 'owner_checkout' then 'owner_checked_in'
                  when 'connection_loan' then 'connection_unloaned' else 'checked_in' end,
          p_description, me, p_actor_team_id, holder, public.person_snapshot(me),
          coalesce(public.person_snapshot(holder), public.contact_snapshot(coalesce(s.contact_id, c.custodian_contact_id))),
          public.drive_snapshot(d), coalesce(p_metadata, '{}') || jsonb_build_object('share_id', s.id));
  return s;
end $$;
revoke execute on function public.end_loan from public;

-- Checks drives out (QR scanner batch): one loan per drive, in order; all or nothing. A drive
-- already lent by the caller to the same person is left as it is, so a batch sent again after
-- a lost answer writes nothing twice.
create function public.commit_checkout(
  p_drive_ids uuid[], p_actor_id uuid default null, p_actor_team_id uuid default null, p_actor_snapshot jsonb default null,
  p_recipient_id uuid default null, p_recipient_team_id uuid default null, p_contact_id uuid default null,
  p_custodian_id uuid default null, p_notify boolean default false, p_notify_team_id uuid default null,
  p_can_snapshot boolean default true, p_can_edit_details boolean default false,
  p_location_id uuid default null, p_location_name text default null, p_notify_message text default null,
  p_due_date date default null, p_description text default null)
returns jsonb language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_actor(p_actor_id, p_actor_team_id);
        d uuid;
begin
  foreach d in array coalesce(p_drive_ids, '{}') loop
    if exists (select 1 from public.drive_shares s where s.drive_id = d and s.owner_id = me
               and s.recipient_id is not distinct from p_recipient_id and s.contact_id is not distinct from p_contact_id) then
      continue;
    end if;
    perform public.start_loan(d, p_actor_team_id, p_recipient_id, p_recipient_team_id, p_contact_id,
      p_custodian_id, p_can_snapshot, p_can_edit_details, p_due_date, p_description, p_notify, p_notify_team_id,
      p_notify_message, jsonb_build_object('location_id', p_location_id, 'location_name', p_location_name, 'via', 'checkout'), null);
  end loop;
  return null;
end $$;

-- Lends one drive from its drive page (with an optional hand-over signature).
create function public.loan_drive(p_drive_id uuid, p_actor_team_id uuid default null, p_can_snapshot boolean default true,
  p_can_edit_details boolean default false, p_signature_url text default null, p_signed_by text default null,
  p_location_id uuid default null, p_location_name text default null, p_due_date date default null,
  p_actor_snapshot jsonb default null, p_recipient_id uuid default null, p_recipient_team_id uuid default null,
  p_contact_id uuid default null, p_custodian_id uuid default null, p_description text default null,
  p_notify boolean default false, p_notify_team_id uuid default null, p_notify_message text default null)
returns jsonb language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_actor(null, p_actor_team_id);
        share uuid;
begin
  if p_signature_url is not null and p_signature_url !~ ('^' || p_drive_id::text || '/[0-9]+\.png$') then
    raise exception 'signature_path_invalid' using errcode = '22023';
  end if;
  share := public.start_loan(p_drive_id, p_actor_team_id, p_recipient_id, p_recipient_team_id, p_contact_id,
    p_custodian_id, p_can_snapshot, p_can_edit_details, p_due_date, p_description, p_notify, p_notify_team_id, p_notify_message,
    jsonb_build_object('signed_by', p_signed_by, 'location_id', p_location_id, 'location_name', p_location_name), p_signature_url);
  return jsonb_build_object('share_id', share);
end $$;

-- Hands a running loan to someone else: the old loan ends without a check-in event, the new
-- one starts with a custody_reassigned event; an open scheduled return moves to the new loan.
create function public.reassign_drive_loan(p_share_id uuid, p_new_recipient_id uuid default null, p_new_contact_id uuid default null,
  p_new_custodian_id uuid default null, p_new_recipient_team_id uuid default null, p_actor_snapshot jsonb default null,
  p_old_holder_name text default null, p_new_holder_name text default null)
returns jsonb language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_user();
        s public.drive_shares; share uuid;
begin
  select * into s from public.drive_shares where id = p_share_id;
  if s.id is null or not public.drive_owned_by_me(s.drive_id) then return jsonb_build_object('error', 'not_found'); end if;
  delete from public.drive_shares where id = s.id;
  update public.drive_custody set returned_at = now() where drive_id = s.drive_id and returned_at is null;
  share := public.start_loan(s.drive_id, s.owner_team_id, p_new_recipient_id, p_new_recipient_team_id,
    p_new_contact_id, p_new_custodian_id, s.can_snapshot, s.can_edit_details, null,
    'Reassigned from ' || coalesce(p_old_holder_name, 'borrower') || ' to ' || coalesce(p_new_holder_name, 'borrower'),
    p_new_recipient_id is not null, s.owner_team_id, null,
    jsonb_build_object('previous_share_id', s.id, 'old_holder_name', coalesce(p_old_holder_name, 'borrower'),
                       'new_holder_name', p_new_holder_name), null, 'custody_reassigned');
  update public.drive_shares set due_date = s.due_date where id = share;
  update public.scheduled_returns set share_id = share where drive_id = s.drive_id and returned_at is null;
  return null;
end $$;

-- Takes drives back (QR scanner batch): ends their loans. A drive that is no longer out is
-- skipped, so a batch sent again after a lost answer writes nothing twice.
create function public.commit_checkin(p_drives jsonb, p_actor_id uuid default null, p_actor_team_id uuid default null,
  p_actor_snapshot jsonb default null, p_owner_name text default null)
returns jsonb language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_actor(p_actor_id, p_actor_team_id);
        e jsonb; d uuid;
begin
  for e in select * from jsonb_array_elements(coalesce(p_drives, '[]')) loop
    d := coalesce(e ->> 'drive_id', e ->> 'driveId', e #>> '{}')::uuid;
    if not public.drive_owned_by_me(d) then
      raise exception 'not_authorized_for_drive' using errcode = '42501';
    end if;
    perform public.end_loan(d, p_actor_team_id, null, 'Returned to ' || coalesce(p_owner_name, 'Owner'),
      jsonb_build_object('via', 'checkin', 'borrower_name', e ->> 'borrower_name', 'scanned_at', e -> 'scanned_at'));
  end loop;
  return null;
end $$;

-- Ends a loan (by its owner's side or its borrower) and puts custody back with the owner.
create function public.return_drive(p_drive_id uuid, p_share_id uuid default null, p_actor_team_id uuid default null,
  p_return_location_id uuid default null, p_actor_snapshot jsonb default null, p_description text default null,
  p_notify boolean default false, p_recipient_snapshot jsonb default null)
returns jsonb language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_actor(null, p_actor_team_id);
        s public.drive_shares; other uuid;
begin
  select * into s from public.drive_shares
  where drive_id = p_drive_id and (p_share_id is null or id = p_share_id)
    and (owner_id = me or recipient_id = me or public.in_my_teams(owner_team_id) or public.in_my_teams(recipient_team_id))
  order by created_at desc limit 1;
  if s.id is null then return jsonb_build_object('error', 'not_found'); end if;
  perform public.end_loan(p_drive_id, p_actor_team_id, s.id, p_description, null);
  if p_return_location_id is not null then
    update public.hard_drives set location_id = p_return_location_id where id = p_drive_id;
  end if;
  -- The other side of the loan hears of it.
  other := case when s.recipient_id = me then s.owner_id else s.recipient_id end;
  if coalesce(p_notify, false) and other is not null and other <> me then
    insert into public.team_notifications (recipient_id, actor_id, drive_id, team_id, type, message)
    values (other, me, p_drive_id, s.owner_team_id, 'connection_return_acknowledged', p_description);
  end if;
  return null;
end $$;

-- ------------------------------------------------------------------ desktop agent

create function public.desktop_agent_heartbeat(p_agent_id uuid, p_host_name text default null, p_app_version text default null,
  p_mounted uuid[] default '{}', p_label_printers jsonb default null)
returns void language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_user();
begin
  -- An agent id stays with the account that first reported it.
  if exists (select 1 from public.desktop_agents where agent_id = p_agent_id and user_id <> me) then
    raise exception 'agent belongs to another account' using errcode = '42501';
  end if;
  insert into public.desktop_agents (agent_id, user_id, host_name, app_version, mounted, label_printers, last_seen_at)
  values (p_agent_id, me, p_host_name, p_app_version, coalesce(p_mounted, '{}'), p_label_printers, now())
  on conflict (agent_id) do update set host_name = excluded.host_name, app_version = excluded.app_version,
    mounted = excluded.mounted, last_seen_at = now(),
    label_printers = case when p_label_printers is null then desktop_agents.label_printers else excluded.label_printers end
  where desktop_agents.user_id = me;
end $$;

-- Hands this agent the oldest queued job it can run: one for a drive mounted here, or a label
-- print (which needs no drive); only label prints while the agent is busy with a drive task.
create function public.claim_desktop_job(p_agent_id uuid, p_drive_ids uuid[] default '{}', p_only_print boolean default false)
returns public.desktop_jobs language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_user();
        j public.desktop_jobs;
begin
  if exists (select 1 from public.desktop_agents where agent_id = p_agent_id and user_id <> me) then
    raise exception 'agent belongs to another account' using errcode = '42501';
  end if;
  select * into j from public.desktop_jobs
  where status = 'queued'
    and (owner_id = me or public.in_my_teams(team_id))
    and (drive_id is null or public.drive_visible(drive_id))
    and (action = 'print_labels' or (not coalesce(p_only_print, false) and drive_id = any(coalesce(p_drive_ids, '{}'))))
  order by created_at
  limit 1
  for update skip locked;
  if j.id is null then return null; end if;
  update public.desktop_jobs set status = 'claimed', agent_id = p_agent_id, claimed_at = now(), updated_at = now(),
         progress = 0, phase = null
  where id = j.id returning * into j;
  return j;
end $$;

-- ------------------------------------------------------------------ backups

create function public.add_drive_backup(p_source_drive_id uuid, p_backup_drive_id uuid, p_source_path text default null, p_backup_path text default null)
returns uuid language plpgsql as $$
declare id uuid; same boolean;
begin
  perform public.require_drive(p_source_drive_id);
  perform public.require_drive(p_backup_drive_id);
  -- A copy within one account or team is active at once; another account's item waits for its owner.
  select coalesce(s.team_id, s.customer_id) is not distinct from coalesce(b.team_id, b.customer_id) into same
  from public.hard_drives s, public.hard_drives b where s.id = p_source_drive_id and b.id = p_backup_drive_id;
  insert into public.drive_backups (source_drive_id, backup_drive_id, source_path, backup_path, status)
  values (p_source_drive_id, p_backup_drive_id, p_source_path, p_backup_path, case when same then 'active' else 'pending' end)
  returning drive_backups.id into id;
  return id;
end $$;

create function public.remove_drive_backup(p_backup_id uuid) returns void language sql as $$
  delete from public.drive_backups where id = p_backup_id
$$;

create function public.get_drive_backups(p_drive_id uuid)
returns table (id uuid, direction text, status text, cross_account boolean, other_drive_id uuid, other_drive_label text,
               other_media_kind text, other_account_name text, source_path text, backup_path text, last_check jsonb,
               group_id uuid, group_label text, copy_last_read_at timestamptz, ignored_paths text[])
language sql stable security definer set search_path = public as $$
  select b.id,
         case when b.source_drive_id = p_drive_id then 'backed_up_by' else 'backs_up' end,
         b.status,
         coalesce(o.team_id, o.customer_id) is distinct from coalesce(me.team_id, me.customer_id),
         o.id, o.label, o.media_kind,
         case when coalesce(o.team_id, o.customer_id) is distinct from coalesce(me.team_id, me.customer_id)
              then coalesce(ts.team_name, p.full_name, p.email) end,
         b.source_path, b.backup_path, b.last_check, b.group_id, g.label, b.copy_last_read_at, b.ignored_paths
  from public.drive_backups b
  join public.hard_drives me on me.id = p_drive_id
  join public.hard_drives o on o.id = case when b.source_drive_id = p_drive_id then b.backup_drive_id else b.source_drive_id end
  left join public.profiles p on p.id = o.customer_id
  left join public.team_settings ts on ts.team_id = o.team_id
  left join public.drive_backup_groups g on g.id = b.group_id
  where public.drive_visible(p_drive_id) and (b.source_drive_id = p_drive_id or b.backup_drive_id = p_drive_id)
  order by b.created_at
$$;

create function public.record_backup_check(
  p_backup_id uuid, p_method text default null, p_algo text default null, p_source_scan_id uuid default null,
  p_backup_scan_id uuid default null, p_source_scanned_at timestamptz default null, p_backup_scanned_at timestamptz default null,
  p_files_total integer default 0, p_files_matched integer default 0, p_files_missing integer default 0,
  p_files_differ integer default 0, p_files_ignored integer default 0, p_files_dataless_backup integer default 0,
  p_files_dataless_source integer default 0, p_bytes_missing bigint default 0, p_missing_paths text[] default '{}',
  p_differ_paths text[] default '{}', p_dataless_paths text[] default '{}', p_paths_truncated boolean default false,
  p_folder_coverage jsonb default null, p_bytes_total bigint default 0, p_files_elsewhere integer default 0,
  p_bytes_elsewhere bigint default 0)
returns jsonb language plpgsql as $$
declare st text; src uuid;
begin
  select source_drive_id, status into src, st from public.drive_backups where id = p_backup_id;
  if not found or not public.drive_visible(src) then return jsonb_build_object('error', 'not_found'); end if;
  if not public.drive_owned_by_me(src) then
    raise exception 'not_authorized_for_drive' using errcode = '42501';
  end if;
  -- The link keeps its status; the check is stored beside it. A backup side read live (no
  -- scan id) is a full read of the copy.
  update public.drive_backups set last_check = jsonb_build_object(
    'checked_at', now(), 'method', p_method, 'algo', p_algo, 'source_scan_id', p_source_scan_id, 'backup_scan_id', p_backup_scan_id,
    'source_scanned_at', p_source_scanned_at, 'backup_scanned_at', p_backup_scanned_at,
    'files_total', p_files_total, 'files_matched', p_files_matched, 'files_missing', p_files_missing,
    'files_differ', p_files_differ, 'files_ignored', p_files_ignored, 'files_dataless_backup', p_files_dataless_backup,
    'files_dataless_source', p_files_dataless_source, 'bytes_missing', p_bytes_missing, 'missing_paths', p_missing_paths,
    'differ_paths', p_differ_paths, 'dataless_paths', p_dataless_paths, 'paths_truncated', p_paths_truncated,
    'folder_coverage', p_folder_coverage, 'bytes_total', p_bytes_total, 'files_elsewhere', p_files_elsewhere,
    'bytes_elsewhere', p_bytes_elsewhere, 'reported_by', auth.uid()),
    copy_last_read_at = case when p_backup_scan_id is null then now() else copy_last_read_at end
  where id = p_backup_id;
  return jsonb_build_object('ok', true, 'status', st);
end $$;

create function public.set_backup_ignored_paths(p_backup_id uuid, p_paths text[]) returns void language sql as $$
  update public.drive_backups set ignored_paths = coalesce(p_paths, '{}') where id = p_backup_id
$$;

create function public.dismiss_backup_suggestion(p_source_drive_id uuid, p_candidate_drive_id uuid) returns void language sql as $$
  insert into public.drive_backup_dismissals (user_id, source_drive_id, candidate_drive_id)
  values (auth.uid(), p_source_drive_id, p_candidate_drive_id) on conflict do nothing
$$;

create function public.set_backup_not_needed(p_drive_id uuid, p_value boolean) returns void language sql as $$
  update public.hard_drives set backup_not_needed_at = case when p_value then now() end where id = p_drive_id
$$;

create function public.get_backup_groups(p_drive_id uuid)
returns table (id uuid, label text, source_drive_id uuid, backup_ids uuid[], created_at timestamptz) language sql stable as $$
  select g.id, g.label, g.source_drive_id,
         coalesce(array(select b.id from public.drive_backups b where b.group_id = g.id order by b.created_at), '{}'), g.created_at
  from public.drive_backup_groups g where g.source_drive_id = p_drive_id order by g.created_at
$$;

create function public.create_backup_group(p_source_drive_id uuid, p_label text) returns uuid language plpgsql as $$
declare id uuid;
begin
  perform public.require_drive(p_source_drive_id);
  insert into public.drive_backup_groups (source_drive_id, label) values (p_source_drive_id, p_label) returning drive_backup_groups.id into id;
  return id;
end $$;

create function public.rename_backup_group(p_group_id uuid, p_label text) returns void language sql as $$
  update public.drive_backup_groups set label = p_label where id = p_group_id
$$;

create function public.set_backup_group(p_backup_id uuid, p_group_id uuid) returns void language sql as $$
  update public.drive_backups set group_id = p_group_id where id = p_backup_id
$$;

create function public.delete_backup_group(p_group_id uuid) returns void language sql as $$
  delete from public.drive_backup_groups where id = p_group_id
$$;

-- Per drive, how exposed it is: its backups and where they are.
create function public.get_backup_risk(p_drive_ids uuid[])
returns table (drive_id uuid, backup_count integer, backup_drive_id uuid, backup_location_name text, backup_status text,
               cross_account boolean, backup_location_id uuid)
language sql stable as $$
  select d.id, (select count(*)::int from public.drive_backups x where x.source_drive_id = d.id),
         b.backup_drive_id, l.name, b.status,
         case when bd.id is null then null
              else coalesce(bd.team_id, bd.customer_id) is distinct from coalesce(d.team_id, d.customer_id) end,
         bd.location_id
  from public.hard_drives d
  left join public.drive_backups b on b.source_drive_id = d.id
  left join public.hard_drives bd on bd.id = b.backup_drive_id
  left join public.locations l on l.id = bd.location_id
  where d.id = any(p_drive_ids) and public.drive_visible(d.id)
$$;

-- ------------------------------------------------------------------ stills in the cloud

-- Storage granted per scope: 1 GiB per user, 10 GiB per team.
create function public.scope_quota(p_scope_type text) returns bigint language sql immutable as $$
  select case when p_scope_type = 'team' then 10737418240 else 1073741824 end::bigint
$$;

create function public.drive_scope(p_drive_id uuid, out scope_type text, out scope_id uuid) language sql stable security definer set search_path = public as $$
  select case when team_id is null then 'user' else 'team' end, coalesce(team_id, customer_id) from public.hard_drives where id = p_drive_id
$$;

-- Bytes a scope holds in "drive-thumbnails": every object under its drives, at its stored size,
-- and the manifest's reservations for objects not uploaded yet, at their announced size.
create function public.scope_thumbnail_bytes(p_scope_type text, p_scope_id uuid, p_except text default null) returns bigint
language sql stable security definer set search_path = public as $$
  select coalesce((select sum(o.size) from storage.objects o join public.hard_drives h on h.id = storage.first_segment_uuid(o.name)
                   where o.bucket_id = 'drive-thumbnails' and o.name is distinct from p_except
                     and case when p_scope_type = 'team' then h.team_id = p_scope_id else h.team_id is null and h.customer_id = p_scope_id end), 0)
       + coalesce((select sum(t.bytes) from public.drive_thumbnails t
                   where t.scope_type = p_scope_type and t.scope_id = p_scope_id and t.storage_path is distinct from p_except
                     and not exists (select 1 from storage.objects o where o.bucket_id = 'drive-thumbnails' and o.name = t.storage_path)), 0)
$$;

create function public.thumbnail_quota_status(p_drive_id uuid) returns jsonb language plpgsql stable security definer set search_path = public as $$
declare s record; used bigint;
begin
  perform public.require_drive(p_drive_id);
  select * into s from public.drive_scope(p_drive_id);
  used := public.scope_thumbnail_bytes(s.scope_type, s.scope_id);
  return jsonb_build_object('bytes_quota', public.scope_quota(s.scope_type),
                            'bytes_used', used,
                            'bytes_remaining', greatest(public.scope_quota(s.scope_type) - used, 0));
end $$;

create function public.record_thumbnails(p_drive_id uuid, p_scan_id uuid, p_capture_id text, p_items jsonb, p_replace boolean default false)
returns jsonb language plpgsql security definer set search_path = public as $$
declare s record; used bigint; quota bigint; it jsonb; accepted jsonb := '[]'; skipped int := 0; replaced jsonb := '[]'; old text;
begin
  perform public.require_user();
  perform public.require_drive(p_drive_id);
  select * into s from public.drive_scope(p_drive_id);
  quota := public.scope_quota(s.scope_type);
  -- Replacing: a clip's rows that the new items do not name are dropped, and their objects listed.
  if coalesce(p_replace, false) then
    for old in delete from public.drive_thumbnails t
               where t.drive_id = p_drive_id
                 and t.tree_path in (select e ->> 'tree_path' from jsonb_array_elements(coalesce(p_items, '[]')) e)
                 and t.storage_path not in (select e ->> 'storage_path' from jsonb_array_elements(coalesce(p_items, '[]')) e)
               returning t.storage_path loop
      replaced := replaced || to_jsonb(old);
    end loop;
  end if;
  perform public.require_drive(p_drive_id, true);
  for it in select * from jsonb_array_elements(coalesce(p_items, '[]')) loop
    used := public.scope_thumbnail_bytes(s.scope_type, s.scope_id, it ->> 'storage_path');
    -- An object already in the bucket counts at its stored size, whatever the item says.
    it := it || jsonb_build_object('bytes', greatest(0, coalesce((it ->> 'bytes')::bigint, 0),
      coalesce((select o.size from storage.objects o where o.bucket_id = 'drive-thumbnails' and o.name = it ->> 'storage_path'), 0)));
    if used + coalesce((it ->> 'bytes')::bigint, 0) > quota
       or position(p_drive_id::text || '/' in coalesce(it ->> 'storage_path', '')) <> 1 then
      skipped := skipped + 1;
      continue;
    end if;
    insert into public.drive_thumbnails (drive_id, capture_id, scan_id, tree_path, frame, clip_key, storage_path, bytes, meta, scope_type, scope_id, owner_id)
    values (p_drive_id, p_capture_id, p_scan_id, it ->> 'tree_path', (it ->> 'frame')::int, it ->> 'clip_key', it ->> 'storage_path',
            coalesce((it ->> 'bytes')::bigint, 0), it -> 'meta', s.scope_type, s.scope_id, auth.uid())
    on conflict (storage_path) do update set bytes = excluded.bytes, meta = excluded.meta, capture_id = excluded.capture_id;
    accepted := accepted || jsonb_build_object('storage_path', it ->> 'storage_path');
  end loop;
  return jsonb_build_object('accepted', accepted, 'skipped', skipped, 'replaced_storage_paths', replaced);
end $$;

-- The objects the bucket holds under "<drive>/<capture>/", whatever the manifest says.
create function public.thumbnail_capture_objects(p_drive_id uuid, p_capture_id text) returns setof text
language plpgsql stable security definer set search_path = public as $$
begin
  perform public.require_drive(p_drive_id);
  return query select o.name from storage.objects o
    where o.bucket_id = 'drive-thumbnails' and starts_with(o.name, p_drive_id::text || '/' || p_capture_id || '/')
    order by o.name;
end $$;

create function public.my_thumbnail_usage()
returns table (scope_type text, scope_id uuid, label text, bytes_quota bigint, bytes_used bigint)
language sql stable security definer set search_path = public as $$
  select 'user', auth.uid(), 'Personal', public.scope_quota('user'),
         public.scope_thumbnail_bytes('user', auth.uid())
  where auth.uid() is not null
  union all
  select 'team', t.id, t.name, public.scope_quota('team'),
         public.scope_thumbnail_bytes('team', t.id)
  from public.teams t where t.id in (select public.my_team_ids())
$$;

create function public.dismiss_profile_hint(p_key text) returns void language sql as $$
  update public.profiles set dismissed_hints = array_append(array_remove(dismissed_hints, p_key), p_key), updated_at = now()
  where id = auth.uid()
$$;

-- ------------------------------------------------------------------ connections, teams, ownership

-- The account of an address, for the service's own procedures.
create function public.account_by_email(p_email text) returns uuid language sql stable security definer set search_path = public as $$
  select id from auth.users where lower(email) = lower(trim(p_email)) limit 1
$$;

-- The account of an address, as a page may learn it: the caller's own, a team mate's, or one
-- the caller already has a connection or request with; null for any other.
create function public.lookup_account_by_email(p_email text) returns uuid language sql stable security definer set search_path = public as $$
  select a from (select public.account_by_email(p_email) as a) x
  where auth.uid() is not null and a is not null and (public.related_user(a)
    or exists (select 1 from public.connections c where (c.requester_id = auth.uid() and c.recipient_id = a)
                                                     or (c.recipient_id = auth.uid() and c.requester_id = a)))
$$;

create function public.send_connection_request(p_invitee_email text, p_team_id uuid default null)
returns jsonb language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_actor(null, p_team_id);
        other uuid; cid uuid;
begin
  other := public.account_by_email(p_invitee_email);
  if other = me then return jsonb_build_object('error', 'cannot_connect_to_self'); end if;
  -- An address without an account is reached by the invite the page writes next.
  if other is null then
    return jsonb_build_object('existing_user', false, 'connection_id', null, 'invitee_id', null);
  end if;
  if exists (select 1 from public.connections where status in ('pending', 'accepted')
             and ((requester_id = me and recipient_id = other) or (requester_id = other and recipient_id = me))
             and team_id is not distinct from p_team_id) then
    return jsonb_build_object('error', 'already_connected');
  end if;
  insert into public.connections (requester_id, recipient_id, team_id) values (me, other, p_team_id) returning id into cid;
  -- The notice carries the connection's id as its message: the popover answers with it.
  insert into public.team_notifications (recipient_id, actor_id, team_id, type, message, action_required)
  values (other, me, p_team_id, 'connection_request_received', cid::text, true);
  return jsonb_build_object('existing_user', true, 'connection_id', cid, 'invitee_id', other);
end $$;

create function public.respond_connection_request(p_connection_id uuid, p_accept boolean, p_team_id uuid default null)
returns jsonb language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_user(); c public.connections;
begin
  if p_team_id is not null and not public.in_my_teams(p_team_id) then return jsonb_build_object('error', 'not_a_member'); end if;
  select * into c from public.connections where id = p_connection_id and recipient_id = me;
  if c.id is null then return jsonb_build_object('error', 'not_found'); end if;
  if c.status <> 'pending' then return jsonb_build_object('error', 'already_answered'); end if;
  update public.connections set status = case when p_accept then 'accepted' else 'declined' end,
         recipient_team_id = case when p_accept then p_team_id end
  where id = c.id;
  -- The request's notices are answered wherever it was answered.
  update public.team_notifications set read = true, action_required = false
  where recipient_id = me and type = 'connection_request_received' and message = c.id::text;
  if p_accept then
    insert into public.team_notifications (recipient_id, actor_id, team_id, type, action_required)
    values (c.requester_id, me, c.team_id, 'connection_request_accepted', false);
  end if;
  return null;
end $$;

create function public.remove_connection(p_connection_id uuid) returns void language sql security definer set search_path = public as $$
  delete from public.connections where id = p_connection_id
    and (requester_id = auth.uid() or recipient_id = auth.uid() or public.in_my_teams(team_id) or public.in_my_teams(recipient_team_id))
$$;

-- Answers a team invitation from the team's owner.
create function public.respond_team_invite(p_owner_id uuid, p_accept boolean) returns jsonb language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_user(); m public.team_members;
begin
  select tm.* into m from public.team_members tm join public.teams t on t.id = tm.team_id
  where tm.member_user_id = me and tm.status = 'invited' and t.created_by = p_owner_id
  order by tm.created_at desc limit 1;
  if m.id is null then return jsonb_build_object('error', 'No open invitation from this team.'); end if;
  update public.team_members set status = case when p_accept then 'active' else 'declined' end where id = m.id;
  insert into public.team_notifications (recipient_id, actor_id, team_id, type, message)
  values (p_owner_id, me, m.team_id, 'invitation_acted', case when p_accept then 'accepted' else 'declined' end);
  return null;
end $$;

-- Puts a team drive in the hands of one of the team's active members.
create function public.assign_drive_to_member(p_drive_id uuid, p_member_id uuid, p_actor_snapshot jsonb default null, p_description text default null)
returns jsonb language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_user(); h public.hard_drives;
begin
  select * into h from public.hard_drives where id = p_drive_id;
  if h.id is null or h.team_id is null or not public.in_my_teams(h.team_id) then
    return jsonb_build_object('error', 'not_authorized_for_drive');
  end if;
  if not exists (select 1 from public.team_members where team_id = h.team_id and member_user_id = p_member_id and status = 'active')
     and not exists (select 1 from public.teams where id = h.team_id and created_by = p_member_id) then
    return jsonb_build_object('error', 'not_a_member');
  end if;
  update public.drive_custody set returned_at = now() where drive_id = p_drive_id and returned_at is null;
  insert into public.drive_custody (drive_id, custody_type, custodian_user_id, team_id) values (p_drive_id, 'team_member', p_member_id, h.team_id);
  insert into public.drive_custody_events (drive_id, event_type, description, actor_id, actor_team_id, recipient_id, actor_snapshot, drive_snapshot)
  values (p_drive_id, 'possession_assigned', p_description, me, h.team_id, p_member_id, p_actor_snapshot,
          jsonb_build_object('label', h.label, 'drive_crag_id', h.drive_crag_id));
  return null;
end $$;

-- Who may give a drive record away: the owner of a personal drive, the creator of a team drive's team.
create function public.may_transfer_drive(d uuid) returns boolean language sql stable security definer set search_path = public as $$
  select exists (select 1 from public.hard_drives h left join public.teams t on t.id = h.team_id
                 where h.id = d and ((h.team_id is null and h.customer_id = auth.uid()) or (h.team_id is not null and t.created_by = auth.uid())))
$$;

create function public.offer_drive_ownership(p_drive_id uuid, p_recipient_id uuid, p_keep_custody boolean default false, p_message text default null)
returns jsonb language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_user(); oid uuid;
begin
  if not public.may_transfer_drive(p_drive_id) then return jsonb_build_object('error', 'not_authorized_for_drive'); end if;
  if p_recipient_id = me then return jsonb_build_object('error', 'cannot_offer_to_self'); end if;
  if not public.related_user(p_recipient_id) then return jsonb_build_object('error', 'not_connected'); end if;
  if exists (select 1 from public.drive_shares where drive_id = p_drive_id) then return jsonb_build_object('error', 'drive_is_lent_out'); end if;
  update public.drive_ownership_offers set status = 'cancelled' where drive_id = p_drive_id and status = 'pending';
  insert into public.drive_ownership_offers (drive_id, offered_by, offered_to, keep_custody, message)
  values (p_drive_id, me, p_recipient_id, coalesce(p_keep_custody, false), p_message) returning id into oid;
  insert into public.team_notifications (recipient_id, actor_id, drive_id, type, message, action_required)
  values (p_recipient_id, me, p_drive_id, 'drive_ownership_offered', p_message, true);
  return jsonb_build_object('offer_id', oid);
end $$;

-- Answers an offer as its recipient. Accepted: the record becomes the caller's (a personal
-- drive), the chain records `transferred` with the caller as actor, and with "keep custody" the
-- drive is lent back to the old owner. Either way the offerer hears the answer.
create function public.respond_drive_ownership_offer(p_offer_id uuid, p_accept boolean)
returns jsonb language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_user(); o public.drive_ownership_offers; h public.hard_drives;
begin
  select * into o from public.drive_ownership_offers where id = p_offer_id and offered_to = me;
  if o.id is null then return jsonb_build_object('error', 'not_found'); end if;
  if o.status <> 'pending' then return jsonb_build_object('error', 'That offer was already answered.'); end if;
  select * into h from public.hard_drives where id = o.drive_id;
  update public.drive_ownership_offers set status = case when p_accept then 'accepted' else 'declined' end, answered_at = now() where id = o.id;
  update public.team_notifications set read = true, action_required = false
  where recipient_id = me and drive_id = o.drive_id and type = 'drive_ownership_offered';
  if p_accept then
    -- An owner's own check-out ends with the old ownership.
    update public.scheduled_returns set returned_at = now() where drive_id = o.drive_id and returned_at is null;
    update public.drive_custody set returned_at = now() where drive_id = o.drive_id and returned_at is null;
    delete from public.drive_shares where drive_id = o.drive_id;
    update public.hard_drives set customer_id = me, team_id = null, owner_contact_id = null where id = o.drive_id;
    insert into public.drive_custody_events (drive_id, event_type, description, actor_id, recipient_id,
                                             actor_snapshot, recipient_snapshot, drive_snapshot, metadata)
    values (o.drive_id, 'transferred', 'Ownership accepted', me, o.offered_by, public.person_snapshot(me),
            public.person_snapshot(o.offered_by), public.drive_snapshot(o.drive_id),
            jsonb_build_object('offer_id', o.id, 'from_user_id', o.offered_by, 'from_team_id', h.team_id, 'keep_custody', o.keep_custody));
    if o.keep_custody then
      perform public.start_loan(o.drive_id, null, o.offered_by, h.team_id, null, o.offered_by, true, true, null,
        'Kept by the previous owner after the transfer', false, null, null, jsonb_build_object('via', 'ownership_transfer', 'offer_id', o.id), null);
    else
      insert into public.drive_custody (drive_id, custody_type, custodian_user_id) values (o.drive_id, 'owner', me);
    end if;
  end if;
  insert into public.team_notifications (recipient_id, actor_id, drive_id, team_id, type, action_required)
  values (o.offered_by, me, o.drive_id, h.team_id, case when p_accept then 'drive_ownership_accepted' else 'drive_ownership_declined' end, false);
  return null;
end $$;

create function public.cancel_drive_ownership_offer(p_offer_id uuid) returns jsonb language plpgsql security definer set search_path = public as $$
begin
  update public.drive_ownership_offers set status = 'cancelled' where id = p_offer_id and offered_by = public.require_user() and status = 'pending';
  if not found then return jsonb_build_object('error', 'not_found'); end if;
  return null;
end $$;

-- ------------------------------------------------------------------ shipments and reports

create function public.incoming_shipments() returns table (shipment jsonb, drive_labels text[])
language sql stable security definer set search_path = public as $$
  select to_jsonb(s), array(select h.label from public.hard_drives h where h.id = any(s.drive_ids))
  from public.drive_shipments s
  where s.recipient_user_id = auth.uid() and s.status in ('label_created', 'in_transit', 'delivered') and s.handoff_completed_at is null
  order by s.created_at desc
$$;

create function public.complete_shipment_handoff(p_shipment_id uuid) returns jsonb language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_user(); s public.drive_shipments; d uuid;
begin
  select * into s from public.drive_shipments where id = p_shipment_id and (recipient_user_id = me or owner_id = me);
  if s.id is null then return jsonb_build_object('ok', false, 'error_code', 'not_found'); end if;
  if s.handoff_completed_at is not null then return jsonb_build_object('ok', true); end if;
  foreach d in array s.drive_ids loop
    update public.drive_custody set returned_at = now() where drive_id = d and returned_at is null;
    insert into public.drive_custody (drive_id, custody_type, custodian_user_id)
    values (d, case when s.direction = 'to_owner' then 'owner' else 'connection_loan' end,
            case when s.direction = 'to_owner' then s.owner_id else s.recipient_user_id end);
  end loop;
  update public.drive_shipments set handoff_completed_at = now() where id = s.id;
  return jsonb_build_object('ok', true);
end $$;

create function public.create_snapshot_share(p_drive_scan_id uuid, p_label text default null, p_expires_at timestamptz default null)
returns jsonb language plpgsql as $$
declare r public.snapshot_shares;
begin
  perform public.require_user();
  if not exists (select 1 from public.drive_scans where id = p_drive_scan_id) then
    return jsonb_build_object('error', 'not_found');
  end if;
  insert into public.snapshot_shares (drive_scan_id, label, expires_at) values (p_drive_scan_id, p_label, p_expires_at) returning * into r;
  return to_jsonb(r);
end $$;

grant execute on all functions in schema public to authenticated, service_role;
revoke execute on all functions in schema public from anon, public;
grant execute on function public.my_team_ids(), public.in_my_teams(uuid), public.borrowed_drive_ids(),
  public.drive_owned_by_me(uuid), public.drive_visible(uuid) to anon;
revoke execute on function public.drive_scope(uuid) from authenticated, anon, public;
-- Helpers of the procedures that answer for any id: not callable from outside.
revoke execute on function public.start_loan(uuid, uuid, uuid, uuid, uuid, uuid, boolean, boolean, date, text, boolean, uuid, text, jsonb, text, text),
  public.end_loan(uuid, uuid, uuid, text, jsonb), public.person_snapshot(uuid), public.contact_snapshot(uuid),
  public.drive_snapshot(uuid), public.account_by_email(text), public.may_transfer_drive(uuid),
  public.scope_thumbnail_bytes(text, uuid, text) from authenticated, anon, public;

-- Share links. A password is kept as "s256$<rounds>$<salt>$<hex>": the salt is random, the
-- hash SHA-256 applied <rounds> times over the previous digest and the password.
create function public.share_password_digest(p_password text, p_salt text, p_rounds integer) returns text
language plpgsql immutable as $$
declare
  pw bytea := convert_to(p_password, 'UTF8');
  h bytea := sha256(convert_to(p_salt, 'UTF8') || pw);
begin
  for i in 2..p_rounds loop
    h := sha256(h || pw);
  end loop;
  return encode(h, 'hex');
end $$;

create function public.share_password_hash(p_password text) returns text language plpgsql volatile as $$
declare salt text := replace(gen_random_uuid()::text, '-', '');
begin
  return 's256$4096$' || salt || '$' || public.share_password_digest(p_password, salt, 4096);
end $$;

create function public.share_password_matches(p_password text, p_hash text) returns boolean language plpgsql immutable as $$
declare parts text[] := string_to_array(coalesce(p_hash, ''), '$');
begin
  if array_length(parts, 1) <> 4 or parts[1] <> 's256' then return false; end if;
  return public.share_password_digest(coalesce(p_password, ''), parts[3], parts[2]::integer) = parts[4];
end $$;

drop function public.create_snapshot_share(uuid, text, timestamptz);

-- A password share link of a snapshot the caller can see; answers the link's token.
create function public.create_snapshot_share(p_drive_scan_id uuid, p_password text, p_expires_at timestamptz default null, p_label text default null)
returns text language plpgsql security definer set search_path = public as $$
declare
  uid uuid := public.require_user();
  d uuid;
  t text;
begin
  select s.drive_id into d from public.drive_scans s where s.id = p_drive_scan_id;
  if d is null or not public.drive_visible(d) then
    raise exception 'That snapshot is not in your account.' using errcode = 'P0002';
  end if;
  if p_password is null or char_length(p_password) < 4 then
    raise exception 'Password must be at least 4 characters.' using errcode = '22023';
  end if;
  insert into public.snapshot_shares (drive_scan_id, drive_id, label, created_by, expires_at, password_hash)
  values (p_drive_scan_id, d, p_label, uid, p_expires_at, public.share_password_hash(p_password))
  returning token into t;
  return t;
end $$;

-- Deletes a share link; only its creator or the drive's owner (or team) may.
create function public.delete_snapshot_share(p_share_id uuid) returns void
language plpgsql security definer set search_path = public as $$
declare uid uuid := public.require_user();
begin
  delete from public.snapshot_shares
  where id = p_share_id and (created_by = uid or public.drive_owned_by_me(drive_id));
  if not found then
    raise exception 'Share link not found.' using errcode = 'P0002';
  end if;
end $$;

-- The share site's open: the link's snapshot for the right password of an active link, counting
-- the view; else {error: "not_found" | "revoked" | "expired" | "wrong_password"}. Only the
-- service itself calls it (no page may).
create function public.open_snapshot_share(p_token text, p_password text) returns jsonb
language plpgsql security definer set search_path = public as $$
declare
  s public.snapshot_shares;
  out jsonb;
begin
  select * into s from public.snapshot_shares where token = p_token;
  if not found then return jsonb_build_object('error', 'not_found'); end if;
  if s.revoked_at is not null then return jsonb_build_object('error', 'revoked'); end if;
  if s.expires_at is not null and s.expires_at <= now() then return jsonb_build_object('error', 'expired'); end if;
  if not public.share_password_matches(p_password, s.password_hash) then return jsonb_build_object('error', 'wrong_password'); end if;
  update public.snapshot_shares set view_count = view_count + 1, last_viewed_at = now() where id = s.id;
  select jsonb_build_object('share', jsonb_build_object('label', s.label, 'expires_at', s.expires_at, 'view_count', s.view_count + 1),
    'drive', jsonb_build_object('label', h.label, 'drive_crag_id', h.drive_crag_id),
    'scan', jsonb_build_object('scan_label', sc.scan_label, 'scanned_at', sc.scanned_at, 'file_count', sc.file_count,
      'folder_count', sc.folder_count, 'total_bytes', sc.total_bytes, 'verification_status', sc.verification_status, 'file_tree', sc.file_tree))
  into out
  from public.drive_scans sc join public.hard_drives h on h.id = sc.drive_id where sc.id = s.drive_scan_id;
  return coalesce(out, jsonb_build_object('error', 'not_found'));
end $$;

revoke execute on function public.share_password_digest(text, text, integer), public.share_password_hash(text),
  public.share_password_matches(text, text), public.open_snapshot_share(text, text) from public, anon, authenticated;
revoke execute on function public.create_snapshot_share(uuid, text, timestamptz, text), public.delete_snapshot_share(uuid) from public, anon;
grant execute on function public.create_snapshot_share(uuid, text, timestamptz, text), public.delete_snapshot_share(uuid) to authenticated, service_role;

-- ------------------------------------------------------------------ people: denied loans

-- The borrower of a connection loan says the drive never reached them: the loan ends with the
-- drive back with its owner, the chain records the denial, the lender hears of it and the
-- loan's notice is answered.
create function public.deny_connection_loan(p_notification_id uuid, p_drive_id uuid, p_actor_id uuid default null,
  p_actor_name text default null, p_my_name text default null, p_recipient_team_id uuid default null, p_actor_snapshot jsonb default null)
returns jsonb language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_user(); s public.drive_shares;
begin
  if p_recipient_team_id is not null and not public.in_my_teams(p_recipient_team_id) then
    return jsonb_build_object('error', 'not_a_member');
  end if;
  select * into s from public.drive_shares where drive_id = p_drive_id
    and (recipient_id = me or public.in_my_teams(recipient_team_id)) order by created_at desc limit 1;
  if s.id is null then return jsonb_build_object('error', 'not_found'); end if;
  perform public.end_loan(p_drive_id, p_recipient_team_id, s.id,
    coalesce(nullif(trim(p_my_name), ''), 'Recipient') || ' denied receipt (loaned by ' || coalesce(nullif(trim(p_actor_name), ''), 'Connection') || ')',
    jsonb_build_object('via', 'denied_receipt'));
  insert into public.team_notifications (recipient_id, actor_id, drive_id, team_id, type, message, action_required)
  values (s.owner_id, me, p_drive_id, s.owner_team_id, 'connection_drive_denied', null, false);
  update public.team_notifications set read = true, action_required = false
  where id = p_notification_id and recipient_id = me;
  return null;
end $$;
grant execute on function public.deny_connection_loan(uuid, uuid, uuid, text, text, uuid, jsonb) to authenticated, service_role;
revoke execute on function public.deny_connection_loan(uuid, uuid, uuid, text, text, uuid, jsonb) from anon, public;

-- ------------------------------------------------------------------ shipments: hand-over and incoming
-- Shipments still coming to the caller: bought, on the way, or delivered and not yet handed over.
create or replace function public.incoming_shipments() returns table (shipment jsonb, drive_labels text[])
language sql stable security definer set search_path = public as $$
  select to_jsonb(s), array(select h.label from public.hard_drives h where h.id = any(s.drive_ids))
  from public.drive_shipments s
  where s.recipient_user_id = auth.uid() and s.direction = 'to_recipient'
    and s.status in ('paid', 'label_created', 'in_transit', 'out_for_delivery', 'exception', 'delivered')
    and s.handoff_completed_at is null and s.handoff_error is null
  order by s.created_at desc
$$;

-- Records that an outbound shipment reached its recipient: each drive starts the loan the
-- shipment's terms describe (return date, the two permissions, the recipient's team), with a
-- drive_received event. Refusals answer `ok` false with an `error_code`; a refusal that comes
-- from the drive (removed, new owner, handed to someone else) is kept as the shipment's
-- `handoff_error`. A hand-over already recorded answers `ok` again and writes nothing.
create or replace function public.complete_shipment_handoff(p_shipment_id uuid) returns jsonb
language plpgsql security definer set search_path = public as $$
declare me uuid := public.require_user(); s public.drive_shipments; d uuid; h public.hard_drives;
        t jsonb; share uuid; owner_side boolean; code text; kind text; contact uuid; due date; rteam uuid;
begin
  select * into s from public.drive_shipments where id = p_shipment_id;
  if s.id is null then return jsonb_build_object('ok', false, 'error_code', 'not_authorized'); end if;
  owner_side := s.owner_id = me or (s.owner_team_id is not null and public.in_my_teams(s.owner_team_id));
  if not (s.recipient_user_id = me or owner_side) then return jsonb_build_object('ok', false, 'error_code', 'not_authorized'); end if;
  if s.direction <> 'to_recipient' then return jsonb_build_object('ok', false, 'error_code', 'not_an_outbound_shipment'); end if;
  if s.recipient_user_id is not null and s.recipient_user_id <> me then
    return jsonb_build_object('ok', false, 'error_code', 'not_authorized');
  end if;
  if s.handoff_completed_at is not null then return jsonb_build_object('ok', true, 'already', true); end if;
  if s.status not in ('in_transit', 'out_for_delivery', 'delivered') then
    return jsonb_build_object('ok', false, 'error_code', 'shipment_not_shipped');
  end if;
  foreach d in array s.drive_ids loop
    select * into h from public.hard_drives where id = d;
    code := case
      when h.id is null or h.deleted_at is not null then 'drive_removed'
      when h.team_id is distinct from s.owner_team_id or (s.owner_team_id is null and h.customer_id is distinct from s.owner_id) then 'owner_changed'
      when exists (select 1 from public.drive_shares x where x.drive_id = d)
        or exists (select 1 from public.drive_custody c where c.drive_id = d and c.returned_at is null and c.custody_type <> 'owner') then 'handed_off_elsewhere'
    end;
    if code is not null then
      update public.drive_shipments set handoff_error = code where id = s.id;
      return jsonb_build_object('ok', false, 'error_code', code);
    end if;
  end loop;
  t := coalesce(s.loan_terms, '{}');
  contact := nullif(t ->> 'contact_id', '')::uuid;
  due := nullif(t ->> 'due_date', '')::date;
  rteam := nullif(t ->> 'recipient_team_id', '')::uuid;
  kind := case when s.recipient_user_id is null and contact is not null then 'contact_loan' else 'connection_loan' end;
  foreach d in array s.drive_ids loop
    select * into h from public.hard_drives where id = d;
    update public.drive_custody set returned_at = now() where drive_id = d and returned_at is null;
    insert into public.drive_shares (drive_id, owner_id, owner_team_id, recipient_id, recipient_team_id, contact_id,
                                     can_snapshot, can_edit_details, due_date)
    values (d, s.owner_id, h.team_id, s.recipient_user_id, rteam, contact,
            coalesce((t ->> 'can_snapshot')::boolean, true), coalesce((t ->> 'can_edit_details')::boolean, false), due)
    returning id into share;
    insert into public.drive_custody (drive_id, custody_type, custodian_user_id, custodian_contact_id, team_id, share_id)
    values (d, kind, s.recipient_user_id, contact, h.team_id, share);
    if due is not null then
      insert into public.scheduled_returns (drive_id, share_id, due_date) values (d, share, due);
    end if;
    insert into public.drive_custody_events (drive_id, event_type, description, actor_id, recipient_id,
                                             actor_snapshot, recipient_snapshot, drive_snapshot, metadata)
    values (d, 'drive_received', 'Delivered by ' || coalesce(s.carrier, 'the carrier'), me, s.recipient_user_id,
            public.person_snapshot(me), coalesce(public.person_snapshot(s.recipient_user_id), public.contact_snapshot(contact)),
            public.drive_snapshot(d), jsonb_build_object('share_id', share, 'shipment_id', s.id, 'custody_type', kind,
            'due_date', due, 'via', 'shipment', 'tracking_number', s.tracking_number));
  end loop;
  update public.drive_shipments set handoff_completed_at = now(), handoff_error = null where id = s.id;
  return jsonb_build_object('ok', true);
end $$;
grant execute on function public.incoming_shipments(), public.complete_shipment_handoff(uuid) to authenticated, service_role;
revoke execute on function public.incoming_shipments(), public.complete_shipment_handoff(uuid) from anon, public;
