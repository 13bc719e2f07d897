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

create function public.touch_updated_at() returns trigger language plpgsql as $$
begin new.updated_at := now(); return new; end $$;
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
  ('shipping_enabled', 'false');
