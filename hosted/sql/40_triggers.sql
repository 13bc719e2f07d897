-- Profiles follow accounts; the sign-up metadata's terms version becomes a consent row.
create function auth.on_user_created() returns trigger language plpgsql security definer set search_path = public as $$
begin
  insert into public.profiles (id, full_name, email)
  values (new.id, nullif(trim(new.raw_user_meta_data ->> 'full_name'), ''), new.email)
  on conflict (id) do nothing;
  if coalesce(new.raw_user_meta_data ->> 'tos_version', '') <> '' then
    insert into public.tos_consents (user_id, agreed_at, tos_version) values (new.id, new.created_at, new.raw_user_meta_data ->> 'tos_version');
  end if;
  return new;
end $$;
create trigger on_user_created after insert on auth.users for each row execute function auth.on_user_created();

-- A scan row holds at most 10 MiB of inline tree and clip metadata; larger ones belong in storage.
create function public.limit_scan_size() returns trigger language plpgsql as $$
declare size bigint := coalesce(pg_column_size(new.file_tree), 0) + coalesce(pg_column_size(new.clip_meta), 0);
begin
  if size > 10485760 then
    raise exception 'snapshot_too_large: % bytes of stored file list and clip metadata (at most 10485760)', size
      using errcode = '23514', hint = 'Store the file list in the "drive-trees" bucket and set tree_storage_path.';
  end if;
  return new;
end $$;
create trigger limit_size before insert or update on public.drive_scans for each row execute function public.limit_scan_size();

create function public.touch_updated_at() returns trigger language plpgsql as $$
begin new.updated_at := now(); return new; end $$;
-- A drive changes hands only through the service's own procedures (a transfer of ownership):
-- no request of a page moves its owner or its team.
create function public.guard_drive_owner() returns trigger language plpgsql as $$
begin
  if current_user in ('authenticated', 'anon')
     and (new.customer_id is distinct from old.customer_id or new.team_id is distinct from old.team_id) then
    raise exception 'The owner of a drive changes only by a transfer of ownership.' using errcode = '42501';
  end if;
  return new;
end $$;
-- Short ids read back from labels: four letters or digits, a hyphen and the number, padded to six.
create function public.assign_drive_crag_id() returns trigger language plpgsql as $$
declare
  n bigint;
begin
  if coalesce(new.drive_crag_id, '') = '' then
    n := nextval('public.drive_crag_seq');
    new.drive_crag_id := 'FCRG-' || lpad(n::text, greatest(6, length(n::text)), '0');
  end if;
  return new;
end $$;
create trigger assign_crag_id before insert on public.hard_drives for each row execute function public.assign_drive_crag_id();
create trigger guard_owner before update on public.hard_drives for each row execute function public.guard_drive_owner();
create trigger touch before update on public.hard_drives for each row execute function public.touch_updated_at();
create trigger touch before update on public.desktop_jobs for each row execute function public.touch_updated_at();
create trigger touch before update on public.locations for each row execute function public.touch_updated_at();

-- Tables whose row changes are announced over realtime.
create trigger realtime after insert or update or delete on public.desktop_jobs for each row execute function realtime.capture();
create trigger realtime after insert or update or delete on public.team_notifications for each row execute function realtime.capture();

insert into storage.buckets (id, name, public) values
  ('drive-trees', 'drive-trees', false),
  ('drive-thumbnails', 'drive-thumbnails', false),
  ('drive-signatures', 'drive-signatures', false),
  ('assets', 'assets', true),
  ('reports', 'reports', false);

insert into public.app_settings (key, value) values
  ('mac_min_version', '"0.0.0"'),
  ('backups_enabled', 'true'),
  ('drive_shipping_enabled', 'false');

-- ------------------------------------------------------------------ shipping (fake carrier)
insert into storage.buckets (id, name, public) values ('shipping-labels', 'shipping-labels', false);

-- Stills count against their scope's storage as the bucket holds them: an upload that would take
-- the scope past its quota is refused, whether or not the manifest announced it.
create function storage.limit_thumbnail_quota() returns trigger language plpgsql security definer set search_path = public as $$
declare s record;
begin
  if new.bucket_id = 'drive-thumbnails' and current_setting('role', true) in ('authenticated', 'anon') then
    select * into s from public.drive_scope(storage.first_segment_uuid(new.name));
    if s.scope_id is null then
      raise exception 'not_authorized_for_drive' using errcode = '42501';
    end if;
    if public.scope_thumbnail_bytes(s.scope_type, s.scope_id, new.name) + new.size > public.scope_quota(s.scope_type) then
      raise exception 'The stills storage of this account is full.' using errcode = '42501';
    end if;
  end if;
  return new;
end $$;
create trigger limit_thumbnail_quota before insert or update on storage.objects for each row execute function storage.limit_thumbnail_quota();
